// The sample notifier's platform part: readiness and the raw per-user pipe connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrone {

// Signals readiness for input and runs `work` meanwhile, returning its result.
// Windows: a hidden window whose thread pumps messages while `work` runs on a second thread.
// Linux: READY=1 through sd_notify (NOTIFY_SOCKET), then `work` on the calling thread.
int RunReady(const std::function<int()>& work);

// Ends the process abnormally at once, without any report a person would have to close.
[[noreturn]] void Crash();

// One client connection to a message pipe.
class TConnection {
 public:
  virtual ~TConnection() = default;
  // Sends one message.
  virtual bool Send(const void* data, std::size_t size) = 0;
  // Waits for the next whole message; false when the connection ended. A message longer than
  // the buffer is read whole and reported with `message` holding its first bytes and `cut` set.
  virtual bool Receive(std::vector<std::uint8_t>& message, bool& cut) = 0;
  // Waits at most `ms` until a message (or the connection's end) can be received.
  virtual bool WaitReadable(std::uint32_t ms) = 0;
};

// One attempt to connect to the pipe named `name`. On failure: nullptr and `error` says why;
// `retry` tells whether trying again later may help (no server yet, all instances busy).
std::unique_ptr<TConnection> Connect(const std::string& name, std::string& error, bool& retry);

}  // namespace kestrone
