// Changing the environment on Windows: _putenv_s changes the C run-time's copy and the process
// environment (what CreateProcess hands a child) alike; an empty value removes the variable.
#include <cstdlib>

#include "platform/os/env.h"
#include "platform/os/env_internal.h"

namespace zrv::os {

bool SetEnvValue(const std::string& name, const std::optional<std::string>& value) {
  TLock lock(internal::EnvMutex());
  return _putenv_s(name.c_str(), value ? value->c_str() : "") == 0;
}

}  // namespace zrv::os
