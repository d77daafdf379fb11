// Linux: the account database, looked up afresh at every call (nothing is cached). Used by the
// user backend (UserName) and by the pipes' peer checks. Backend: user_posix.cpp.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace zrv::os {

// The uid of `account`; none when there is no such account (or it cannot be looked up).
std::optional<uid_t> AccountUid(const std::string& account);

// The account name of `uid`; "" when it has none (or it cannot be looked up).
std::string AccountName(uid_t uid);

}  // namespace zrv::os
