// The part of the user calls that is the same on every platform.
#include "platform/os/user.h"

#include "platform/os/env.h"
#include "platform/os/user_internal.h"

namespace zrv::os {

std::string RunAsServerAccount() {
  std::string account = EnvText("ZRV_RUNAS_ACCOUNT");
  if (account.empty()) return internal::DefaultRunAsAccount();
  return account;
}

}  // namespace zrv::os
