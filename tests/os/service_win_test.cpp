// Windows: the agent is started by the Run value, not by a service manager. Ready registers the
// process for restart by the Restart Manager; each status line becomes an event in the
// Application log under the source "ZRVAgent". NOTIFY_SOCKET means nothing here.
//
// What Wine does (measured with Wine 8): RegisterApplicationRestart is a stub that says S_OK and
// GetApplicationRestartSettings answers E_NOTIMPL, so the registration cannot be read back there;
// the event log stores nothing (ReadEventLog finds no record, GetNumberOfEventLogRecords says 0)
// and ReportEvent hands each string to Wine's "eventlog" debug channel instead (warn for a
// warning, trace otherwise), which tests/os/event_log_check reads to count the agent's events.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/os/service.h"
#include "tests/support/test_support.h"

namespace zrv {
namespace {

bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(ServiceTest, NotifySocketMeansNothing) {
  for (const char* notifySocket : {"", "@zrv-sim-notify-unused"}) {
    test::SetEnv("NOTIFY_SOCKET", notifySocket);
    os::ServiceReady();
    os::ServiceStatus("RunAs: connected, AgentControl: connected, launchers: 0");
    os::ServiceStopping();
    const char* after = std::getenv("NOTIFY_SOCKET");
    EXPECT_EQ(after != nullptr ? std::string(after) : std::string(), notifySocket);
  }
  test::SetEnv("NOTIFY_SOCKET", "");
}

// Restarted by the Restart Manager after an update replaced the files, with no command line;
// never after a crash, a hang or a reboot (the Run value starts it at the next logon).
TEST(ServiceTest, ReadyRegistersForRestartAfterAnUpdateOnly) {
  os::ServiceReady();
  WCHAR commandLine[RESTART_MAX_CMD_LINE] = {};
  DWORD size = RESTART_MAX_CMD_LINE;
  DWORD flags = 0;
  const HRESULT result =
      GetApplicationRestartSettings(GetCurrentProcess(), commandLine, &size, &flags);
  if (RunningUnderWine() && result == E_NOTIMPL) {
    GTEST_SKIP() << "Wine's GetApplicationRestartSettings is a stub (E_NOTIMPL)";
  }
  ASSERT_EQ(result, S_OK);
  EXPECT_EQ(flags, static_cast<DWORD>(RESTART_NO_CRASH | RESTART_NO_HANG | RESTART_NO_REBOOT));
  EXPECT_EQ(std::wstring(commandLine), L"");
}

// The Application log's records of the source "ZRVAgent", newest first: their first strings.
std::vector<std::string> AgentEvents(DWORD& lastError) {
  std::vector<std::string> events;
  HANDLE log = OpenEventLogA(nullptr, "Application");
  if (log == nullptr) {
    lastError = GetLastError();
    return events;
  }
  std::vector<BYTE> buffer(64 * 1024);
  DWORD read = 0;
  DWORD needed = 0;
  while (ReadEventLogA(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buffer.data(),
                       static_cast<DWORD>(buffer.size()), &read, &needed)) {
    for (DWORD at = 0; at < read;) {
      const auto* record = reinterpret_cast<const EVENTLOGRECORD*>(buffer.data() + at);
      const char* source = reinterpret_cast<const char*>(record + 1);
      if (std::string(source) == os::kEventSource && record->NumStrings > 0) {
        events.emplace_back(reinterpret_cast<const char*>(record) + record->StringOffset);
      }
      at += record->Length;
    }
  }
  lastError = GetLastError();
  CloseEventLog(log);
  return events;
}

TEST(ServiceTest, EachStatusLineIsOneEventOfTheAgentsSource) {
  const std::string line = "RunAs: refused (" + test::UniqueName("zrv-event-") +
                           "), AgentControl: disconnected (no server), launchers: 0";
  os::ServiceStatus(line + "\nnot this");
  DWORD error = 0;
  const std::vector<std::string> events = AgentEvents(error);
  if (RunningUnderWine()) {
    // What Wine stores: nothing; the text went to its eventlog debug channel.
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_HANDLE_EOF));
    return;
  }
  ASSERT_FALSE(events.empty()) << "error " << error;
  EXPECT_EQ(events.front(), line);
}

}  // namespace
}  // namespace zrv
