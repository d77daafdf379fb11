// What the shared part of the os layer needs from each backend.
#pragma once

namespace zrv::os::internal {

// The RunAs server's account when ZRV_RUNAS_ACCOUNT is unset or empty.
const char* DefaultRunAsAccount();

}  // namespace zrv::os::internal
