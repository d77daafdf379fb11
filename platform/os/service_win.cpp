// Windows: the agent runs from the Run value of every logon, not under a service manager.
//  - Ready: the agent registers for restart by the Restart Manager (RegisterApplicationRestart,
//    no command line). An installer that replaces ZRVAgent.exe has the Restart Manager close the
//    agents that hold it (WM_QUERYENDSESSION / WM_ENDSESSION with ENDSESSION_CLOSEAPP, which the
//    application object answers by exiting 0) and start them again in their sessions once the
//    files are replaced. Not after a crash, a hang or a reboot: the Run value starts the agent at
//    the next logon.
//  - Status: each line goes to the Application event log under the source kEventSource, as one
//    event (message kStatusEventId of the message table in ZRVAgent.exe, text "%1"). The caller
//    sends a line only when it changed. A line that reports a refusal or a notifier that cannot
//    start is a warning, any other an information event.
//  - Stopping: nothing to report.
#include <windows.h>

#include <string>

#include "platform/os/service.h"

namespace zrv::os {

namespace {

// Opened on the first status line, kept until the process ends; null when the log cannot be
// reached (the status is then lost, never the agent).
HANDLE EventSource() {
  static HANDLE source = RegisterEventSourceA(nullptr, kEventSource);
  return source;
}

WORD EventType(const std::string& text) {
  const bool warning = text.find("refused (") != std::string::npos ||
                       text.find("notifier cannot start") != std::string::npos;
  return warning ? EVENTLOG_WARNING_TYPE : EVENTLOG_INFORMATION_TYPE;
}

}  // namespace

void ServiceReady() {
  RegisterApplicationRestart(nullptr, RESTART_NO_CRASH | RESTART_NO_HANG | RESTART_NO_REBOOT);
}

void ServiceStatus(const std::string& text) {
  HANDLE source = EventSource();
  if (source == nullptr) return;
  const std::string line = text.substr(0, text.find('\n'));
  const char* strings[] = {line.c_str()};
  ReportEventA(source, EventType(line), 0, kStatusEventId, nullptr, 1, 0, strings, nullptr);
}

void ServiceStopping() {}
void ServiceLeaving(const std::string&) {}

}  // namespace zrv::os
