// The X server's part of the idle-timer reset (idle_x11_posix.cpp), used by idle_posix.cpp.
#pragma once

namespace zrv::os {

// On the X display named by DISPLAY: resets the server's screen saver (ending a blanking), wakes
// a DPMS-powered-down monitor and restarts the DPMS timers, and tells a running xscreensaver to
// deactivate. Blocks the calling thread for a few round trips to the server; does nothing without
// DISPLAY, without libxcb, or when the server cannot be reached. Never ends the process, whatever
// the server does.
void ResetXServerSaver();

}  // namespace zrv::os
