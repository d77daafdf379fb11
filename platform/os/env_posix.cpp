// Changing the environment on Linux: setenv and unsetenv, and the whole table for a child.
#include "platform/os/env_posix.h"

#include <cstdlib>

#include "platform/os/env.h"
#include "platform/os/env_internal.h"

extern char** environ;

namespace zrv::os {

bool SetEnvValue(const std::string& name, const std::optional<std::string>& value) {
  TLock lock(internal::EnvMutex());
  if (!value) return unsetenv(name.c_str()) == 0;
  return setenv(name.c_str(), value->c_str(), 1) == 0;
}

std::vector<std::string> EnvEntries() {
  TLock lock(internal::EnvMutex());
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

}  // namespace zrv::os
