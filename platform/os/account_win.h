// Windows: who a token or process runs as, as a SID. Used by the instance guard and by the pipes'
// peer checks and server descriptors. Backend: user_win.cpp.
#pragma once

#include <windows.h>

#include <vector>

namespace zrv::os {

// A SID as bytes; empty when there is none.
using TSid = std::vector<BYTE>;

// A copy of valid `sid`.
TSid SidBytes(PSID sid);

// The user SID of `token` (opened with TOKEN_QUERY); false when it cannot be read.
bool TokenUserSid(HANDLE token, TSid& sid);

// The user SID in the token of process `processId` (this process: GetCurrentProcessId()); false
// when the process or its token cannot be opened.
bool ProcessUserSid(DWORD processId, TSid& sid);

}  // namespace zrv::os
