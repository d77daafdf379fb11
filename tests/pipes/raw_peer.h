// Pipe ends opened with the system's own calls, not with our components: the wire form as any
// other program sees it. Windows: CreateNamedPipe / CreateFile on \\.\pipe\<name>, message mode.
// Linux: AF_UNIX SOCK_SEQPACKET sockets at "\0" + <name>.
//
// Main thread only. Every wait keeps the main thread's message processing going, so that our
// components in the same process (whose workers need the main thread) keep working meanwhile.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
};

// A server of `name`. Clients can connect from its creation on; Accept takes the next one.
class TRawServer {
 public:
  virtual ~TRawServer() = default;
  static std::unique_ptr<TRawServer> Create(const std::string& name);
  virtual std::unique_ptr<TRawEnd> Accept(std::chrono::milliseconds limit = kWaitLimit) = 0;
};

// Connects to `name`, trying again while there is no such pipe or no free place, up to `limit`.
std::unique_ptr<TRawEnd> RawConnect(const std::string& name,
                                    std::chrono::milliseconds limit = kWaitLimit);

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
