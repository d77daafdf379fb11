// Reports to whatever manages the program. Linux: systemd's notify protocol, one datagram per
// report to the address in NOTIFY_SOCKET, never waiting; without NOTIFY_SOCKET every call does
// nothing, so the same program runs under a manager and without one. Windows
// (service_win.cpp): the Restart Manager and the Application event log, below.
//
// Library code: nothing here writes trace lines, and failures are silent (a manager or log that
// went away must not stop the agent). NOTIFY_SOCKET stays set for our own later calls; the programs
// we start never see it (TChildProcess removes it from their environment). Main thread.
#pragma once

#include <string>

namespace zrv::os {

// The Windows event source of the agent's status, and the message (of the message table in
// ZRVAgent.exe) each status event uses: its text is the line itself.
inline constexpr char kEventSource[] = "ZRVAgent";
inline constexpr unsigned long kStatusEventId = 1;

// Start-up is done. Linux: "READY=1". Windows: registers the process for restart by the Restart
// Manager (RegisterApplicationRestart, no command line; not after a crash, a hang or a reboot).
void ServiceReady();

// One line of free text the manager shows. Linux: "STATUS=" + text (systemctl status). Windows: an
// event in the Application log under the source kEventSource, with the line as its text. A line
// break in `text` ends the line there. Callers send a line only when it changed.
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
