// Windows: who a token, process or account is, as a SID, and the names a SID has. Used by the
// instance guard and by the pipes' peer checks and server descriptors. Backend: user_win.cpp.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "platform/base/failure.h"

namespace zrv::os {

// A SID as bytes; empty when there is none.
using TSid = std::vector<BYTE>;

// A copy of valid `sid`.
TSid SidBytes(PSID sid);

// The user SID of `token` (opened with TOKEN_QUERY); empty when it cannot be read.
TSid TokenUserSid(HANDLE token);

// The user SID in the token of process `processId` (this process: GetCurrentProcessId()); empty
// when the process or its token cannot be opened.
TSid ProcessUserSid(DWORD processId);

// Whether process `processId` runs as `expected` (its token's user SID); false when that cannot
// be read.
bool ProcessRunsAs(DWORD processId, const TSid& expected);

// The SID a setting of the RunAs server's account names, or why it names none (Other, with the
// account and the system's text: "no such account zrv-x: No mapping between account names and
// security IDs was done"). "SYSTEM" (in any case) is LocalSystem itself, made from its well-known
// SID and never looked up by name, since the names of well-known accounts are localized; a SID
// string ("S-1-5-18") is that SID; anything else is a name or DOMAIN\name looked up on this
// machine (LookupAccountNameA).
TResult<TSid> AccountSid(const std::string& account);

// The SID of a well-known account or group; empty when the system cannot make it.
TSid WellKnownSid(WELL_KNOWN_SID_TYPE type);

// The string form of `sid` ("S-1-..."); "" when it has none.
std::string SidString(PSID sid);

// The account name of `sid`, without its domain (`qualified` false) or as DOMAIN\name; the SID's
// string form when it names no account; "" when it is not even that.
std::string AccountName(PSID sid, bool qualified = false);

}  // namespace zrv::os
