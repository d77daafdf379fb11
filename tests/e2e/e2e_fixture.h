// Fixture of the end-to-end tests: the real ZRVAgent program, started by the test, against a
// fake RunAs server (tests/support/fake_server.h) that owns "ZRV_RunAs" and "ZRV_AgentControl" in
// the test process.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "common/ZRVCommon.h"
#include "orders/pipe_names.h"
#include "orders/records.h"
#include "platform/app/app.h"
#include "platform/pipes/pipes.h"
#include "tests/support/fake_server.h"
#include "tests/support/leak_check.h"
#include "tests/support/process.h"
#include "tests/support/test_support.h"

// Every test of a program built on this fixture ends with all its threads and descriptors or
// handles gone (the agent runs in a process of its own; this counts the test's process).
ZRV_CHECK_LEAKS_AFTER_EACH_TEST();

namespace zrv::test {

using namespace std::chrono_literals;

#ifdef _WIN32
inline constexpr char kExe[] = ".exe";
#else
inline constexpr char kExe[] = "";
#endif

// A client of the agent's per-user pipe, as a notifier would be: keeps every message it receives
// (alarm blocks, or whatever else the agent sends). Main thread; its messages arrive while the
// thread processes messages (PumpUntil / PumpFor).
class TAlarmClient {
 public:
  TAlarmClient() {
    client_.SetServerAccount(CurrentUserName());
    client_.SetPipeName(AlarmTestPipeName(CurrentUserName()));
    client_.OnPipeMessage = [this](void*, std::uint32_t, TStream& s) {
      messages.push_back(s.Bytes());
    };
  }
  bool Connect() {
    return PumpUntil([this] { return client_.Connect(1000); });
  }
  void Send(const std::vector<std::uint8_t>& bytes) { client_.Write(bytes.data(), bytes.size()); }
  void Ask(std::uint32_t id) { Send(EncodeAlarmRequest(id)); }
  bool Connected() const { return client_.Connected(); }
  void Disconnect() { client_.Disconnect(true); }
  std::vector<std::vector<std::uint8_t>> messages;

 private:
  TPipeClient client_;
};

class AgentE2E : public testing::Test {
 protected:
  void SetUp() override {
    Application().ResetForTesting();
    tracePath_ = TempPath("zrv_e2e_trace");
    outputPath_ = TempPath("zrv_e2e_out");
    SetEnv("ZRV_TRACE", tracePath_);
    SetEnv("ZRV_RUNAS_ACCOUNT", CurrentUserName());
    SetEnv("XDG_SESSION_ID", UniqueName("zrv-e2e-"));
    notifierLog_ = TempPath("zrv_e2e_notifier");
    SetEnv("KESTRONE_LOG", notifierLog_);
    SetEnv("KESTRONE_MODE", "");
  }
  void TearDown() override {
    SetEnv("ZRV_TRACE", "");
    SetEnv("KESTRONE_LOG", "");
    SetEnv("KESTRONE_MODE", "");
    RemoveFile(tracePath_);
    RemoveFile(notifierLog_);
    RemoveFile(outputPath_);
  }
  std::unique_ptr<TTestProcess> StartAgent(const std::string& program = "ZRVAgent") {
    return StartAgentAt(BinDir() + program + kExe);
  }
  std::unique_ptr<TTestProcess> StartAgentAt(const std::string& path) {
    return std::make_unique<TTestProcess>(path, std::vector<std::string>{}, outputPath_);
  }
  std::vector<std::string> NotifierLines() const { return ReadLines(notifierLog_); }
  // Waits until the notifiers' log holds a line that begins with `prefix`.
  bool WaitNotifierLine(const std::string& prefix, std::chrono::milliseconds limit = kWaitLimit) {
    return PumpUntil(
        [&] {
          for (const auto& line : NotifierLines())
            if (line.rfind(prefix, 0) == 0) return true;
          return false;
        },
        limit);
  }
  int CountTracePrefix(const std::string& prefix) const {
    int n = 0;
    for (const auto& line : Traces()) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  std::vector<std::string> Traces() const { return ReadLines(tracePath_); }
  static std::string Line(const std::string& eventText) {
    return eventText + CurrentUserName() + ")";
  }
  bool WaitTrace(const std::string& line, std::chrono::milliseconds limit = kWaitLimit) {
    return PumpUntil(
        [&] {
          auto lines = Traces();
          return std::find(lines.begin(), lines.end(), line) != lines.end();
        },
        limit);
  }
  std::optional<int> WaitExitPumping(TTestProcess& agent,
                                     std::chrono::milliseconds limit = kWaitLimit) {
    PumpUntil([&] { return !agent.Running(); }, limit);
    return agent.WaitExit(0ms);
  }

  std::string tracePath_;
  std::string outputPath_;
  std::string notifierLog_;
};

}  // namespace zrv::test
