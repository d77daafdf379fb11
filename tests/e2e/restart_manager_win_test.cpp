// Windows itself only: the real ZRVAgent.exe under the Restart Manager, as an installer that
// replaces its files meets it. RmShutdown asks its hidden window to end the session for this
// application (WM_QUERYENDSESSION, WM_ENDSESSION with ENDSESSION_CLOSEAPP); the agent ends with 0
// and, registered for restart, RmRestart runs it again. Wine has no Restart Manager.
#include <windows.h>
// after windows.h
#include <restartmanager.h>

#include <chrono>
#include <thread>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/windows_native_win.h"

namespace zrv::test {
namespace {

// A Restart Manager session with one process registered; ended when this ends.
class TRestartSession {
 public:
  explicit TRestartSession(DWORD processId) {
    WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
    if (RmStartSession(&session_, 0, key) != ERROR_SUCCESS) return;
    started_ = true;
    RM_UNIQUE_PROCESS process = {};
    process.dwProcessId = processId;
    HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    FILETIME exit, kernel, user;
    const bool timed = handle != nullptr &&
                       GetProcessTimes(handle, &process.ProcessStartTime, &exit, &kernel, &user);
    if (handle != nullptr) CloseHandle(handle);
    registered_ = timed && RmRegisterResources(session_, 0, nullptr, 1, &process, 0, nullptr) ==
                               ERROR_SUCCESS;
  }
  ~TRestartSession() {
    if (started_) RmEndSession(session_);
  }
  TRestartSession(const TRestartSession&) = delete;
  TRestartSession& operator=(const TRestartSession&) = delete;

  bool Registered() const { return registered_; }
  DWORD Session() const { return session_; }

 private:
  DWORD session_ = 0;
  bool started_ = false;
  bool registered_ = false;
};

// Runs `call` on a thread of its own while this thread keeps processing messages (the fake
// server's workers need the main thread), and returns its result.
DWORD PumpWhile(const std::function<DWORD()>& call) {
  std::atomic<bool> done{false};
  DWORD result = 0;
  std::thread thread([&] {
    result = call();
    done = true;
  });
  PumpUntil([&] { return done.load(); }, std::chrono::seconds(60));
  thread.join();
  return result;
}

class WindowsNativeRestartManager : public AgentE2E {};

TEST_F(WindowsNativeRestartManager, ShutdownEndsTheAgentWithZeroAndRestartRunsItAgain) {
  ZRV_NEEDS_WINDOWS("has no Restart Manager");
  TFakeRunAsServer server;
  auto agent = StartAgent();
  ASSERT_TRUE(PumpUntil([&] { return server.BothConnected(); }));
  const std::string program = BinDir() + "ZRVAgent.exe";

  TRestartSession session(agent->Id());
  ASSERT_TRUE(session.Registered());
  const auto before = std::chrono::steady_clock::now();
  const DWORD shutdown = PumpWhile([&] { return RmShutdown(session.Session(), 0, nullptr); });
  EXPECT_EQ(shutdown, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(WaitExitPumping(*agent, 5s), std::optional<int>(0));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  ASSERT_TRUE(PumpUntil([&] { return server.NoneConnected(); }));

  const DWORD restart = PumpWhile([&] { return RmRestart(session.Session(), 0, nullptr); });
  EXPECT_EQ(restart, static_cast<DWORD>(ERROR_SUCCESS));
  // Running again: a new agent from the same file.
  std::vector<DWORD> again;
  EXPECT_TRUE(PumpUntil([&] {
    again = ProcessesOfProgram(program);
    return !again.empty();
  })) << "no agent runs after RmRestart";
  for (DWORD id : again) {
    EXPECT_NE(id, static_cast<DWORD>(agent->Id()));
    EndProcess(id);
  }
}

}  // namespace
}  // namespace zrv::test
