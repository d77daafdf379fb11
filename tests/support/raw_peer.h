// Pipe ends opened with the system's own calls, not with our components: the wire form as any
// other program sees it, for the tests and the benchmarks alike. Windows: CreateNamedPipe /
// CreateFile on \\.\pipe\<name>, message mode, overlapped I/O. Linux: AF_UNIX SOCK_SEQPACKET
// sockets at the address our components use for <name> at its place (TPipePlace: the user's own
// pipes by default; the RunAs server's pipes in $ZRV_RUNAS_DIR), a path socket served under its
// lock as our server serves it (platform/os/places_posix.h).
//
// Two ways to wait:
//  - the plain calls (RawConnect, TRawServer::Create and Accept, Send, Receive, WaitClosed) are
//    for the main thread of a test: every wait keeps the main thread's message processing going,
//    so that our components in the same process (whose workers need the main thread) keep
//    working meanwhile, and ends at a deadline;
//  - the ...Blocking calls (RawConnectBlocking, TRawServer::CreateBlocking and AcceptBlocking,
//    SendBlocking, ReceiveBlocking) are for a peer's thread of its own (the benchmarks' peers
//    and baselines): plain blocking system calls, nothing else runs meanwhile.
// An end or server is made for one way and used that way. (Linux: any end takes both. Windows:
// ends of the plain calls use overlapped I/O and take the blocking calls too; ends of the
// blocking calls are synchronous handles, one system call per message, and refuse the plain
// calls: they fail.)
// One end or server is used by one thread at a time. Every object owns what it opened; the
// destructor closes it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/pipes/pipes.h"
#include "tests/support/test_support.h"

namespace zrv::test {

using TMessage = std::vector<std::uint8_t>;

// A message of `size` bytes whose content depends on `seed`, so that a swapped, cut or shifted
// message never compares equal.
TMessage Pattern(std::size_t size, std::uint32_t seed);

// One connected end. The destructor closes it.
class TRawEnd {
 public:
  virtual ~TRawEnd() = default;
  // Sends one message; false when the system refuses it (the error is the sender's own).
  virtual bool Send(const TMessage& message) = 0;
  // One whole message (possibly empty) within `limit`; nullopt on timeout or once the other
  // side has gone.
  virtual std::optional<TMessage> Receive(std::chrono::milliseconds limit = kWaitLimit) = 0;
  // True once the other side has closed, within `limit`; messages still arriving are dropped.
  virtual bool WaitClosed(std::chrono::milliseconds limit = kWaitLimit) = 0;

  // Any thread: sends one message, waiting as long as the system makes it wait.
  virtual bool SendBlocking(const void* data, std::size_t size) = 0;
  // Any thread: one whole message into `buffer` (Windows: grown when the message does not fit;
  // Linux: cut to the buffer's size); its size, or -1 when the connection ended or failed, or the
  // message was empty.
  virtual long ReceiveBlocking(std::vector<std::uint8_t>& buffer) = 0;
};

// A server of `name`. Clients can connect from its creation on; Accept takes the next one.
class TRawServer {
 public:
  virtual ~TRawServer() = default;
  // Null when the name cannot be served (taken, invalid).
  static std::unique_ptr<TRawServer> Create(const std::string& name,
                                            TPipePlace place = TPipePlace::User);
  // A server for AcceptBlocking alone (see above).
  static std::unique_ptr<TRawServer> CreateBlocking(const std::string& name);
  virtual std::unique_ptr<TRawEnd> Accept(std::chrono::milliseconds limit = kWaitLimit) = 0;
  // Any thread: waits for the next client without a deadline; nullptr on failure.
  virtual std::unique_ptr<TRawEnd> AcceptBlocking() = 0;
};

// Connects to `name`, trying again while there is no such pipe or no free place, up to `limit`.
std::unique_ptr<TRawEnd> RawConnect(const std::string& name,
                                    std::chrono::milliseconds limit = kWaitLimit,
                                    TPipePlace place = TPipePlace::User);
// Any thread: the same, trying again every millisecond without running the main thread's work.
std::unique_ptr<TRawEnd> RawConnectBlocking(const std::string& name,
                                            std::chrono::milliseconds limit = kWaitLimit);

// One connection attempt as a client makes it (Linux: a fresh socket and connect; Windows:
// CreateFileA on the pipe path, identification level); a connection made is closed at once. True
// when it connected. Any thread; uses nothing of the application (raw_probe_*.cpp).
bool RawConnectOnce(const std::string& name, TPipePlace place = TPipePlace::User);
// True when a server end of the pipe `name` exists now, asked without connecting to it (Linux:
// the listening sockets in /proc/net/unix; Windows: WaitNamedPipeA, which opens nothing).
bool PipeExists(const std::string& name, TPipePlace place = TPipePlace::User);

// Holds `name` so that our server cannot create its pipe (Linux: the name is bound; Windows: an
// instance that allows no other) until destroyed.
class TNameHolder {
 public:
  virtual ~TNameHolder() = default;
  static std::unique_ptr<TNameHolder> Create(const std::string& name);
};

// A server of `name` whose every place is taken, so a client must wait for one. Free may be
// called from any thread and makes room for exactly one more client.
class TBusyServer {
 public:
  virtual ~TBusyServer() = default;
  static std::unique_ptr<TBusyServer> Create(const std::string& name);
  virtual void Free() = 0;
};

// A large message that must arrive whole: Windows 1 MiB; Linux the largest one a socket takes.
std::size_t LargeMessageSize();
// Past this size sending fails for the sender; nullopt where there is no such limit (Windows).
std::optional<std::size_t> OversizeMessageSize();

// An account that exists and is not the one running this process.
std::string OtherAccount();

}  // namespace zrv::test
