// Win32 backend of the idle-timer reset.
#include <windows.h>

#include "platform/os/idle.h"

namespace zrv::os {

// Without ES_CONTINUOUS this resets the sleep and display-off idle timers once and keeps no
// state on the thread.
void ResetIdleTimers() { SetThreadExecutionState(ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED); }

}  // namespace zrv::os
