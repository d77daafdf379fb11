// The part of the environment calls that is the same on every platform.
#include "platform/os/env.h"

#include <cstdlib>

#include "platform/os/env_internal.h"

namespace zrv::os {

TMutex& internal::EnvMutex() {
  static TMutex mutex;  // never destroyed before the last reader: function-local, first use
  return mutex;
}

std::optional<std::string> EnvValue(const char* name) {
  TLock lock(internal::EnvMutex());
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string EnvText(const char* name) { return EnvValue(name).value_or(""); }

}  // namespace zrv::os
