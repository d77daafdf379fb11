// The part of the user calls that is the same on every platform.
#include "platform/os/user.h"

#include <cstdlib>

#include "platform/os/user_internal.h"

namespace zrv::os {

std::string RunAsServerAccount() {
  const char* account = std::getenv("ZRV_RUNAS_ACCOUNT");
  if (account == nullptr || *account == '\0') return internal::DefaultRunAsAccount();
  return account;
}

}  // namespace zrv::os
