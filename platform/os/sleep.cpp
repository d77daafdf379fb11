// Pausing the calling thread.
#include "platform/os/sleep.h"

#include <chrono>
#include <thread>

namespace zrv::os {

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace zrv::os
