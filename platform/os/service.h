// Reports to a service manager that started the program (Linux: systemd's notify protocol, one
// datagram per report to the address in NOTIFY_SOCKET, never waiting; Windows: nothing, every
// call is a no-op). Without NOTIFY_SOCKET every call does nothing, so the same program runs under a
// manager and without one.
//
// Library code: nothing here writes trace lines, and failures are silent (a manager that went
// away must not stop the agent). NOTIFY_SOCKET stays set for our own later calls; the programs we
// start never see it (TChildProcess removes it from their environment). Main thread.
#pragma once

#include <string>

namespace zrv::os {

// Start-up is done: "READY=1".
void ServiceReady();

// One line of free text the manager shows (systemctl status): "STATUS=" + text. A line break in
// `text` ends the line there.
void ServiceStatus(const std::string& text);

// Shutdown has begun: "STOPPING=1".
void ServiceStopping();

// The program ends at once of its own accord, successfully, before start-up is done (a second
// agent of the session): "READY=1" and "STATUS=" + `status` in one report. A manager that waits
// for READY=1 (systemd's Type=notify) counts an exit before it as a failed start, even with exit
// code 0, and Restart=on-failure would start the program again; after READY=1 an exit with code
// 0 is a clean end that is not restarted.
void ServiceLeaving(const std::string& status);

}  // namespace zrv::os
