// The system's own pipe calls, without our components: the baselines the benchmarks compare
// against and the peers their threads play. Blocking, one message per call.
// Windows: named pipes \\.\pipe\<name> in message mode. Linux: AF_UNIX SOCK_SEQPACKET sockets at
// the abstract address "\0" + name.
// Threads: one end or listener is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zrv::bench {

// One connected end. Owner: whoever holds it; destroying it closes the connection.
class TRawEnd {
 public:
  explicit TRawEnd(std::intptr_t handle) : handle_(handle) {}
  ~TRawEnd();
  TRawEnd(const TRawEnd&) = delete;
  TRawEnd& operator=(const TRawEnd&) = delete;
  bool Send(const void* data, std::size_t size);
  // One whole message into `buffer` (grown when a message does not fit); its size, or -1 when
  // the connection ended or failed.
  long Receive(std::vector<std::uint8_t>& buffer);

 private:
  std::intptr_t handle_;
};

// Connects to the pipe `name`, trying again every millisecond for up to `attempts` tries.
std::unique_ptr<TRawEnd> RawConnect(const std::string& name, int attempts = 5000);

// One connection attempt as a client makes it (Linux: a fresh socket and connect; Windows:
// CreateFileA on the pipe path); a connection made is closed at once. True when it connected.
bool RawConnectOnce(const std::string& name);

// True when a server end of the pipe `name` exists now, asked without connecting to it (Linux:
// the listening sockets in /proc/net/unix; Windows: WaitNamedPipeA, which opens nothing).
bool PipeExists(const std::string& name);

// A server end that accepts one client.
class TRawListener {
 public:
  explicit TRawListener(const std::string& name);
  ~TRawListener();
  TRawListener(const TRawListener&) = delete;
  TRawListener& operator=(const TRawListener&) = delete;
  // Waits for the client; nullptr on failure. Once only.
  std::unique_ptr<TRawEnd> Accept();

 private:
  std::intptr_t handle_;
};

}  // namespace zrv::bench
