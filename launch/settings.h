// Pacing of a launcher thread (the shipped program uses the defaults; tests may shorten them), and
// where the notifiers it starts find the agent's per-user pipe.
#pragma once

#include <cstdint>
#include <string>

namespace zrv {

struct TLauncherSettings {
  std::uint32_t readyTimeoutMs = 15000;  // wait for the notifier to become ready for input
  std::uint32_t passPauseMs = 50;        // before and after each notifier start
  std::uint32_t retryPauseMs = 1000;     // between command-mode retries
  // The per-user pipe's path, passed to each notifier (os::TLaunchOptions::userPipe); set by
  // start-up once the pipe is served. Empty: nothing passed.
  std::string userPipe = {};
};

}  // namespace zrv
