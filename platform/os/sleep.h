// Pausing the calling thread; the same on every platform (sleep.cpp).
#pragma once

#include <cstdint>

namespace zrv::os {

// Sleeps the calling thread.
void SleepMs(uint32_t ms);

}  // namespace zrv::os
