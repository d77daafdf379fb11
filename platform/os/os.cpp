// The parts of the os layer that are the same on every platform.
#include "platform/os/os.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/os/os_internal.h"

namespace zrv::os {

std::string RunAsServerAccount() {
  const char* account = std::getenv("ZRV_RUNAS_ACCOUNT");
  if (account == nullptr || *account == '\0') return internal::DefaultRunAsAccount();
  return account;
}

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace zrv::os
