// Windows: the system's words for an error code, for every failure the platform layer reports.
// Backend: system_text_win.cpp.
#pragma once

#include <windows.h>

#include <string>

#include "platform/base/failure.h"

namespace zrv::os {

// The system's text for `error` (FormatMessage, the user's default language), without its line
// end and closing full stop; "error N" when the system has none.
std::string SystemText(DWORD error);

// The failure for `error`: OutOfResources for the system's shortages, else Other; the detail is
// SystemText.
TFailure SystemFailure(DWORD error);

}  // namespace zrv::os
