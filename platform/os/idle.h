// Keeping the display awake. Backends: idle_win.cpp (Win32) and idle_posix.cpp (Linux).
#pragma once

namespace zrv::os {

// Resets the system's sleep and display idle timers once; never blocks the caller and never fails
// visibly. Windows: SetThreadExecutionState(ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED).
// Linux, on a thread of its own: fire-and-forget D-Bus calls on the session bus to each desktop's
// screen saver service and the GNOME idle monitor, then on the X display (DISPLAY) the server's
// screen saver reset, DPMS back on, and xscreensaver's deactivate command.
void ResetIdleTimers();

}  // namespace zrv::os
