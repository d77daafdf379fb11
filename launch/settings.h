// Pacing of a launcher thread. The shipped program uses the defaults; tests may shorten them.
#pragma once

#include <cstdint>

namespace zrv {

struct TLauncherSettings {
  std::uint32_t readyTimeoutMs = 15000;  // wait for the notifier to become ready for input
  std::uint32_t passPauseMs = 50;        // before and after each notifier start
  std::uint32_t retryPauseMs = 1000;     // between command-mode retries
};

}  // namespace zrv
