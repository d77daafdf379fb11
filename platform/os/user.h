// Who and where the running program is, and the account its RunAs server should run under.
// Shared part user.cpp; backends user_win.cpp (Win32) and user_posix.cpp (Linux).
// Library code: nothing here writes trace lines.
#pragma once

#include <string>

namespace zrv::os {

// Login name of the account running the process, asked afresh at every call.
// Windows: GetUserNameA into 256 bytes. Linux: getpwuid_r(geteuid()).
// A name that does not fit 256 bytes with its terminator, or any failure, gives "".
std::string UserName();

// Directory of the running executable, with its trailing separator ('\' on Windows, '/' on Linux).
std::string ExeDirectory();

// The one setting: the account the RunAs server is expected to run under.
// Environment variable ZRV_RUNAS_ACCOUNT; unset or empty gives "SYSTEM" on Windows, "root" on
// Linux.
std::string RunAsServerAccount();

}  // namespace zrv::os
