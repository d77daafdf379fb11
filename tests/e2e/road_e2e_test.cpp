// The road of an alarm through the real programs: the fake RunAs server sends a launch order, the
// agent starts the sample notifier Kestrone.exe from its own directory, and the notifier asks the
// agent's per-user pipe for its alarm block. Command-mode orders start this test program.
#include <filesystem>

#include "orders/records.h"
#include "platform/os/files.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/os/os_test_platform.h"
#include "tests/os/os_test_util.h"

namespace zrv {
namespace {

using namespace std::chrono_literals;
using test::AgentE2E;
using test::TAlarmClient;
using test::TFakeRunAsServer;

std::uint32_t IdFromLine(const std::string& line, const std::string& prefix) {
  return static_cast<std::uint32_t>(std::stoul(line.substr(prefix.size())));
}

class RoadE2E : public AgentE2E {
 protected:
  void StartAndConnect() {
    agent_ = StartAgent();
    ASSERT_TRUE(test::PumpUntil([&] { return server_.BothConnected(); }));
  }
  void Quit() {
    agent_->RequestQuit();
    EXPECT_EQ(WaitExitPumping(*agent_), std::optional<int>(0));
  }
  // Id of the first launcher the agent announced.
  std::uint32_t FirstLauncherId() {
    EXPECT_TRUE(test::PumpUntil([&] { return CountTracePrefix("New launcher ") > 0; }));
    for (const auto& line : Traces())
      if (line.rfind("New launcher ", 0) == 0) return IdFromLine(line, "New launcher ");
    return 0;
  }
  TFakeRunAsServer server_;
  std::unique_ptr<test::TTestProcess> agent_;
};

TEST_F(RoadE2E, OneAlarmFromOrderToNotifierWithTheTraceLinesInOrder) {
  StartAndConnect();
  TAlarmClient other;  // a second notifier, connected all along
  ASSERT_TRUE(other.Connect());
  std::vector<std::uint8_t> details(2052, 0);
  details[0] = 'D';
  details[2051] = 'Z';
  server_.SendOrder(EncodeAlarmOrder("Morning", "C:\\x.exe /remind", details));

  ASSERT_TRUE(WaitNotifierLine("alarm "));
  const std::uint32_t id = FirstLauncherId();
  const std::string sid = std::to_string(id);
  auto notifier = NotifierLines();
  EXPECT_NE(std::find(notifier.begin(), notifier.end(),
                      "started /launcher_id:" + sid + " /agentmode /remind"),
            notifier.end());
  EXPECT_NE(std::find(notifier.begin(), notifier.end(),
                      "alarm \"Morning\" for launcher " + sid + " agentmode=1 remind=1"),
            notifier.end());

  // The block reached the other connected client too, stamped with the launcher's id.
  ASSERT_TRUE(test::PumpUntil([&] { return !other.messages.empty(); }));
  TAlarmBlock block{};
  ASSERT_TRUE(DecodeAlarmBlock(other.messages[0].data(), other.messages[0].size(), block));
  EXPECT_EQ(AlarmNameText(block), "Morning");
  EXPECT_EQ(LauncherIdOf(block), id);
  EXPECT_EQ(block.Details[0], 'D');
  EXPECT_EQ(block.Details[2051], 'Z');

  ASSERT_TRUE(test::PumpUntil([&] {
    return CountTracePrefix("BroadcastItem with ThreadID = ") == 1 &&
           CountTracePrefix("Launcher " + sid + " is done.") == 1;
  }));
  auto lines = Traces();
  auto at = [&](const std::string& line) {
    auto it = std::find(lines.begin(), lines.end(), Line(line));
    EXPECT_NE(it, lines.end()) << line;
    return it - lines.begin();
  };
  auto got = at("Got RunAs message for alarm \"Morning\" (");
  auto created = at("New launcher " + sid + " started. (");
  std::ptrdiff_t waiting = -1;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].rfind("Waiting for kestrone.exe with hProcess = ", 0) == 0) waiting = i;
  auto added = at("Alarm \"Morning\" added to BroadcastList (");
  auto done = at("Launcher " + sid + " is done. (");
  auto finished = at("Finished broadcasting by launcher " + sid + " (");
  auto removed = at("BroadcastItem with ThreadID = " + sid + " removed. (");
  EXPECT_LT(got, created);
  EXPECT_LT(created, waiting);
  EXPECT_LT(waiting, added);
  EXPECT_LT(added, done);
  EXPECT_LT(added, finished);
  EXPECT_LT(finished, removed);  // the launcher's own line may fall between the two

  // A second request for the same id gets nothing.
  other.Ask(id);
  test::PumpFor(500ms);
  EXPECT_EQ(other.messages.size(), 1u);
  Quit();
}

TEST_F(RoadE2E, CommandOrderWithQuotedArgumentsStartsTheProgram) {
  StartAndConnect();
  std::string marker = test::TempPath("zrv_e2e_cmd");
  server_.SendOrder(EncodeCommandOrder(test::TouchCommandLine(marker, "\"a b\" plain")));
  ASSERT_TRUE(test::PumpUntil([&] { return test::ReadLines(marker).size() >= 1; }));
  EXPECT_EQ(CountTracePrefix("Got RunAs message for alarm"), 0);
  auto args = test::ReadLines(marker);
#ifndef _WIN32
  EXPECT_EQ(args, (std::vector<std::string>{"a b", "plain"}));
#else
  EXPECT_EQ(args[0], "a b");
#endif
  test::RemoveFile(marker);
  Quit();
}

TEST_F(RoadE2E, CommandOrderNamingADocumentIsOpenedThroughTheShell) {
  test::TScratchDir dir;
  const std::string document = dir.File("letter.zrvtest");
  os::AppendToFile(document, "hello\n");
  // Registered before the agent starts, so the agent's shell sees the handler.
  test::TOpenHandler handler(dir.Path(), test::ChildProgram(), {"mark-opened"});
  StartAndConnect();
  server_.SendOrder(EncodeCommandOrder(document));
  EXPECT_TRUE(test::PumpUntil([&] { return std::filesystem::exists(document + ".opened"); }));
  Quit();
}

TEST_F(RoadE2E, ExitOrderWhileLaunchersRunExitsAtOnceAndLeavesProgramsRunning) {
  test::SetEnv("KESTRONE_MODE", "never-ready");  // a launcher stays in its readiness wait
  StartAndConnect();
  std::string marker = test::TempPath("zrv_e2e_outlive");
  // The program outlives the agent by far; the notifier would hold a waiting agent 15 s.
  server_.SendOrder(EncodeCommandOrder(test::TouchCommandLine(marker, "", 8000)));
  server_.SendOrder(EncodeAlarmOrder("Late", "", {}));
  ASSERT_TRUE(test::PumpUntil(
      [&] { return CountTracePrefix("Waiting for kestrone.exe with hProcess = ") >= 1; }));
  server_.SendControl({0});
  EXPECT_EQ(WaitExitPumping(*agent_), std::optional<int>(0));
  EXPECT_FALSE(std::filesystem::exists(marker));  // gone before the program: it did not wait
  EXPECT_EQ(CountTracePrefix("WaitForInputIdle()"), 0);
  EXPECT_TRUE(test::PumpUntil([&] { return std::filesystem::exists(marker); },
                              test::kWaitLimit + 8s));  // ...and the program still ends
  test::RemoveFile(marker);
}

TEST_F(RoadE2E, MissingNotifierIsRetriedAndTheAgentStillStopsOnQuit) {
  // The agent alone in a directory of its own: no Kestrone.exe beside it.
  namespace fs = std::filesystem;
  fs::path dir = fs::path(test::TempPath("zrv_e2e_alone"));
  fs::create_directories(dir);
  fs::path agentCopy = dir / (std::string("ZRVAgent") + test::kExe);
  fs::copy_file(test::BinDir() + "ZRVAgent" + test::kExe, agentCopy);
  agent_ = StartAgentAt(agentCopy.string());
  ASSERT_TRUE(test::PumpUntil([&] { return server_.BothConnected(); }));
  server_.SendOrder(EncodeAlarmOrder("Nobody", "", {}));
  ASSERT_TRUE(test::PumpUntil([&] { return CountTracePrefix("New launcher ") == 1; }));
  test::PumpFor(500ms);
  EXPECT_EQ(CountTracePrefix("Waiting for kestrone.exe"), 0);
  Quit();
  const std::string sid = std::to_string(FirstLauncherId());
  EXPECT_EQ(CountTracePrefix("Launcher " + sid + " is done."), 1);
  EXPECT_EQ(CountTracePrefix("Launcher " + sid + " terminated and freed."), 1);
  fs::remove_all(dir);
}

TEST_F(RoadE2E, NotifierNeverReadyIsKilledAfterTheWaitAndRestartedWithItsId) {
  // The shipped constant: 15000 ms for each readiness wait.
  test::SetEnv("KESTRONE_MODE", "never-ready");  // inherited by the agent's notifiers
  StartAndConnect();
  server_.SendOrder(EncodeAlarmOrder("Sleepy", "", {}));
  const std::string sid = std::to_string(FirstLauncherId());
  ASSERT_TRUE(test::PumpUntil(
      [&] {
        auto lines = NotifierLines();
        return std::count(lines.begin(), lines.end(),
                          "started /launcher_id:" + sid + " /agentmode") >= 2;
      },
      40s));
  EXPECT_EQ(
      CountTracePrefix("WaitForInputIdle() for Kestrone.exe timed out. Killing kestrone.exe ("), 1);
  // A quit while the launcher waits for readiness waits for that wait, then ends with 0.
  agent_->RequestQuit();
  EXPECT_EQ(WaitExitPumping(*agent_, 40s), std::optional<int>(0));
  EXPECT_EQ(CountTracePrefix("Launcher " + sid + " terminated and freed."), 1);
}

#ifdef _WIN32
// A quit while a launcher waits for its notifier's readiness: the stop waits for that launcher
// (up to the 15 s readiness wait), and the system's question whether the session may end, sent
// meanwhile, is still answered at once.
TEST_F(RoadE2E, SessionEndQuestionIsAnsweredWhileTheStopWaitsForALauncher) {
  test::SetEnv("KESTRONE_MODE", "never-ready");
  StartAndConnect();
  server_.SendOrder(EncodeAlarmOrder("Sleepy", "", {}));
  ASSERT_TRUE(test::PumpUntil(
      [&] { return CountTracePrefix("Waiting for kestrone.exe with hProcess = ") >= 1; }));
  ASSERT_TRUE(agent_->RequestQuit());
  // The stop has begun once the agent has let go of its RunAs connections.
  ASSERT_TRUE(test::PumpUntil([&] { return !server_.BothConnected(); }));
  EXPECT_EQ(test::AskToEndSession(agent_->Id(), 5s), std::optional<bool>(true));
  EXPECT_TRUE(agent_->Running());  // still waiting for the launcher
  EXPECT_EQ(WaitExitPumping(*agent_, 40s), std::optional<int>(0));
}
#endif

// The agent and its notifier in a directory whose name holds every character that quoting or
// splitting could trip over (Linux: blanks, quotes, backslash, $, backticks, UTF-8; Windows:
// blanks and ANSI non-ASCII letters): the notifier starts, with its id, and gets its alarm.
TEST_F(RoadE2E, NotifierStartsFromADirectoryOfAnyName) {
  const std::string base = test::TempPath("zrv_e2e_named");
  std::filesystem::create_directories(base);
  std::vector<std::string> names = test::AwkwardDirectoryNames();
  const std::string dir = base + test::kPathSeparator + names.back();
  const std::string agentFile = test::ProgramFile("ZRVAgent");
  ASSERT_TRUE(test::CopyProgramInto(test::BinDir() + agentFile, dir, agentFile));
  ASSERT_TRUE(test::CopyProgramInto(test::BinDir() + "Kestrone.exe", dir, "Kestrone.exe"));
  agent_ = StartAgentAt(dir + test::kPathSeparator + agentFile);
  ASSERT_TRUE(test::PumpUntil([&] { return server_.BothConnected(); }));
  server_.SendOrder(EncodeAlarmOrder("Anywhere", "", {}));
  const std::string sid = std::to_string(FirstLauncherId());
  EXPECT_TRUE(WaitNotifierLine("alarm \"Anywhere\" for launcher " + sid))
      << test::ReadText(notifierLog_);
  Quit();
  std::error_code ignored;
  std::filesystem::remove_all(base, ignored);
}

// A notifier that becomes ready only once the test opens its gate (KESTRONE_MODE=gated), and
// after that only ends when told.
class GatedNotifierE2E : public RoadE2E {
 protected:
  void SetUp() override {
    RoadE2E::SetUp();
    gate_ = test::TempPath("zrv_e2e_gate");
    test::SetEnv("KESTRONE_MODE", "gated");  // inherited by the agent's notifiers
    test::SetEnv("KESTRONE_GATE", gate_);
  }
  void TearDown() override {
    os::AppendToFile(gate_ + ".end", "end\n");  // no notifier of ours stays behind
    test::SetEnv("KESTRONE_GATE", "");
    RoadE2E::TearDown();
  }
  // Sends an alarm order and waits until its launcher waits for the notifier's readiness.
  std::string AlarmWaitingForReadiness(const std::string& name) {
    EXPECT_TRUE(watcher_.Connect());
    const int before = CountTracePrefix("New launcher ");
    server_.SendOrder(EncodeAlarmOrder(name, "", {}));
    EXPECT_TRUE(test::PumpUntil([&] { return CountTracePrefix("New launcher ") == before + 1; }));
    std::string sid;
    for (const auto& line : Traces())
      if (line.rfind("New launcher ", 0) == 0)
        sid = std::to_string(IdFromLine(line, "New launcher "));
    EXPECT_TRUE(test::PumpUntil(
        [&] { return CountTracePrefix("Waiting for kestrone.exe with hProcess = ") == 1; }));
    return sid;
  }
  // The agent, stopping, has closed its channels (both server pipes left, its own pipe no longer
  // served); it asks its launchers to stop right after, with nothing in between that waits. Only
  // then is the notifier let become ready.
  void OpenGateOnceTheAgentLeftTheServer() {
    ASSERT_TRUE(test::PumpUntil([&] { return server_.NoneConnected() && !watcher_.Connected(); }));
    os::AppendToFile(gate_, "open\n");
  }
  // The launcher saw the notifier ready after it was asked to stop: the line, then done, then
  // freed; no block was registered, nothing was killed, and the notifier still runs.
  void ExpectTerminatedBeforeBroadcasting(const std::string& sid) {
    const int terminating = TraceIndex(Line("Terminating before broadcasting. ("));
    const int done = TraceIndex(Line("Launcher " + sid + " is done. ("));
    const int freed = TraceIndex(Line("Launcher " + sid + " terminated and freed. ("));
    EXPECT_GE(terminating, 0) << testing::PrintToString(Traces());
    EXPECT_GT(done, terminating);
    EXPECT_GT(freed, done);
    EXPECT_EQ(CountTracePrefix("Alarm \""), 0);
    EXPECT_EQ(CountTracePrefix("WaitForInputIdle()"), 0);
    EXPECT_TRUE(WaitNotifierLine("ready"));
    os::AppendToFile(gate_ + ".end", "end\n");
    EXPECT_TRUE(WaitNotifierLine("still running"));
  }
  int TraceIndex(const std::string& line) const {
    auto lines = Traces();
    auto it = std::find(lines.begin(), lines.end(), line);
    return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
  }
  std::string gate_;
  TAlarmClient watcher_;  // connected to the agent's own pipe until the agent closes it
};

TEST_F(GatedNotifierE2E, QuitWhileTheNotifierStartsAndItThenBecomesReady) {
  StartAndConnect();
  const std::string sid = AlarmWaitingForReadiness("Late");
  agent_->RequestQuit();
  OpenGateOnceTheAgentLeftTheServer();
  EXPECT_EQ(WaitExitPumping(*agent_), std::optional<int>(0));
  ExpectTerminatedBeforeBroadcasting(sid);
}

// The end of the session with two launchers running: one retrying a command line that never
// starts, and a newer one waiting for its notifier's readiness (launchers are stopped newest
// first, one after the other). Both are stopped and freed, and the agent exits 0.
TEST_F(GatedNotifierE2E, SessionEndWithLaunchersRunningStopsThemAndExitsZero) {
  StartAndConnect();
  server_.SendOrder(EncodeCommandOrder("zrv-no-such-program-" + test::UniqueName("x")));
  ASSERT_TRUE(test::PumpUntil([&] { return CountTracePrefix("New launcher ") == 1; }));
  const std::string sid = AlarmWaitingForReadiness("Evening");
  ASSERT_TRUE(test::PumpUntil([&] { return agent_->EndSession(); }));
  OpenGateOnceTheAgentLeftTheServer();
  EXPECT_EQ(WaitExitPumping(*agent_), std::optional<int>(0));
  EXPECT_EQ(CountTracePrefix("Launcher "), 4);  // each launcher: done, then terminated and freed
  ExpectTerminatedBeforeBroadcasting(sid);
}

}  // namespace
}  // namespace zrv
