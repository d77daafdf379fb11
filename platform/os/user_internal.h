// What the rest of the os layer needs from the user backends (user_win.cpp, user_posix.cpp).
#pragma once

#include <string>

namespace zrv::os::internal {

// The RunAs server's account when ZRV_RUNAS_ACCOUNT is unset or empty.
const char* DefaultRunAsAccount();

// Linux backend: $XDG_RUNTIME_DIR when it is an absolute path to a directory of our own account
// that nobody else may enter (mode 0700); "" otherwise.
std::string PrivateRuntimeDir();

}  // namespace zrv::os::internal
