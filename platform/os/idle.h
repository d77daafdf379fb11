// Keeping the display awake. Backends: idle_win.cpp (Win32) and idle_posix.cpp (Linux).
#pragma once

namespace zrv::os {

// Resets the system's sleep and display idle timers once; never blocks the caller and never fails
// visibly. Windows: SetThreadExecutionState(ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED).
// Linux: fire-and-forget D-Bus calls on the session bus (ScreenSaver and GNOME IdleMonitor forms).
void ResetIdleTimers();

}  // namespace zrv::os
