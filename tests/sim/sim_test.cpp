// The RunAs server simulator, driven as people drive it: the real runas_sim program, against an
// agent played by this test (two pipe clients that keep what they receive) and against the real
// ZRVAgent with the sample notifier.
#include <filesystem>
#include <fstream>

#include "orders/pipe_names.h"
#include "orders/records.h"
#include "tests/e2e/e2e_fixture.h"
#include "tools/runas_sim/name_probe.h"

namespace zrv {
namespace {

using namespace std::chrono_literals;
using runas_sim::ProbePipeName;
using runas_sim::TNameState;

// An agent as the simulator sees one: connects to both pipes, introduces itself and keeps every
// message it receives. Leaving = destroying it.
class TFakeAgent {
 public:
  explicit TFakeAgent(std::string identity) : identity_(std::move(identity)) {
    for (TPipeClient* client : {&runAs_, &control_}) {
      client->SetServerAccount(CurrentUserName());
      client->SetPlace(TPipePlace::Server);
    }
    runAs_.SetPipeName(kRunAsPipe);
    runAs_.OnPipeMessage = [this](void*, std::uint32_t, TStream& s) {
      orders.push_back(s.Bytes());
    };
    control_.SetPipeName(kAgentControlPipe);
    control_.OnPipeMessage = [this](void*, std::uint32_t, TStream& s) {
      controls.push_back(s.Bytes());
    };
  }
  // Connects both channels (retrying until the simulator serves them) and introduces itself.
  bool Connect() {
    if (!test::PumpUntil([this] { return runAs_.Connect(1000) && control_.Connect(1000); }))
      return false;
    return runAs_.Write(identity_.data(), identity_.size());
  }
  std::vector<std::vector<std::uint8_t>> orders;
  std::vector<std::vector<std::uint8_t>> controls;

 private:
  std::string identity_;
  TPipeClient runAs_;
  TPipeClient control_;
};

class SimTest : public test::AgentE2E {
 protected:
  void TearDown() override {
    for (const std::string& path : outputs_) test::RemoveFile(path);
    test::AgentE2E::TearDown();
  }
  std::unique_ptr<test::TTestProcess> StartSim(const std::vector<std::string>& args) {
    outputs_.push_back(test::TempPath("zrv_sim_out"));
    return std::make_unique<test::TTestProcess>(test::BinDir() + "runas_sim" + test::kExe, args,
                                                outputs_.back());
  }
  // What the last simulator started wrote (standard output and error together).
  std::vector<std::string> SimLines() const { return test::ReadLines(outputs_.back()); }
  bool SimSaid(const std::string& line) const {
    auto lines = SimLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Runs the simulator to its end, serving this process's pipes meanwhile.
  std::optional<int> RunSim(const std::vector<std::string>& args) {
    auto sim = StartSim(args);
    return WaitExitPumping(*sim);
  }
  std::string WriteFile(const std::vector<std::uint8_t>& bytes) {
    outputs_.push_back(test::TempPath("zrv_sim_details"));
    std::ofstream(outputs_.back(), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return outputs_.back();
  }

  std::vector<std::string> outputs_;
};

TEST_F(SimTest, HelpAndWrongUsage) {
  struct TCase {
    std::vector<std::string> args;
    int exitCode;
    std::string firstLine;
  };
  const std::string hint = " (try 'runas_sim --help')";
  const TCase cases[] = {
      {{"--help"}, 0, "Usage: runas_sim [OPTION]..."},
      {{"--bogus"}, 2, "runas_sim: unknown argument '--bogus'" + hint},
      {{"--alarm"}, 2, "runas_sim: option '--alarm' needs a value" + hint},
      {{"--exit=yes"}, 2, "runas_sim: option '--exit' takes no value" + hint},
      {{"--alarm", "A", "--command", "B"},
       2,
       "runas_sim: --alarm and --command cannot be combined: one launch order per run" + hint},
      {{"--remind"}, 2, "runas_sim: --remind needs --alarm" + hint},
      {{"--command", "x", "--details", "f"}, 2, "runas_sim: --details needs --alarm" + hint},
      {{"--wait-ms", "soon"},
       2,
       "runas_sim: option '--wait-ms' needs a number of milliseconds, not 'soon'" + hint},
      {{"--alarm=A", "--details", "no-such-file"},
       1,
       "runas_sim: cannot read the details file \"no-such-file\""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(RunSim(c.args), std::optional<int>(c.exitCode));
    auto lines = SimLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], c.firstLine);
    if (c.exitCode != 0) {
      EXPECT_EQ(lines.size(), 1u);
    }
  }
}

TEST_F(SimTest, NameProbeSeesAServedNameAndItsRelease) {
  const std::string name = test::UniqueName("zrv-sim-probe-");
  EXPECT_EQ(ProbePipeName(name), TNameState::Free);
  EXPECT_EQ(ProbePipeName(name), TNameState::Free);  // the probe itself leaves nothing behind
  auto server = std::make_unique<TPipeServer>();
  server->SetPipeName(name);
  server->SetPlace(TPipePlace::Server);
  server->SetActive(true);
  EXPECT_TRUE(test::PumpUntil([&] { return ProbePipeName(name) == TNameState::Taken; }));
  server.reset();
  EXPECT_TRUE(test::PumpUntil([&] { return ProbePipeName(name) == TNameState::Free; }));
}

TEST_F(SimTest, APipeNameTakenByAnotherServerIsAnErrorBeforeServing) {
  for (const char* name : {kRunAsPipe, kAgentControlPipe}) {
    SCOPED_TRACE(name);
    TPipeServer other;
    other.SetPipeName(name);
    other.SetPlace(TPipePlace::Server);
    other.SetActive(true);
    ASSERT_TRUE(test::PumpUntil([&] { return ProbePipeName(name) == TNameState::Taken; }));
    EXPECT_EQ(RunSim({"--exit"}), std::optional<int>(1));
    EXPECT_EQ(SimLines(), std::vector<std::string>{"runas_sim: pipe name \"" + std::string(name) +
                                                   "\" is already taken: another RunAs server "
                                                   "is serving it"});
  }
}

#ifdef __linux__
// A relative ZRV_RUNAS_DIR is refused before anything is served or looked up, with its reason.
TEST_F(SimTest, ARelativePipeDirectoryIsRefusedBeforeServing) {
  test::TScopedEnv dir("ZRV_RUNAS_DIR", "zrv-sim-relative");
  EXPECT_EQ(RunSim({"--exit"}), std::optional<int>(1));
  EXPECT_EQ(SimLines(),
            std::vector<std::string>{
                "runas_sim: ZRV_RUNAS_DIR=zrv-sim-relative: not a plain absolute path"});
  EXPECT_FALSE(std::filesystem::exists("zrv-sim-relative"));
}
#endif

TEST_F(SimTest, NoAgentWithinTheWaitIsAnError) {
  EXPECT_EQ(RunSim({"--alarm", "Lonely", "--wait-ms", "300"}), std::optional<int>(1));
  // The names written out: the simulator's own words are what this checks.
  EXPECT_EQ(SimLines(), (std::vector<std::string>{"serving \"ZRV_RunAs\" and \"ZRV_AgentControl\"",
                                                  "runas_sim: no agent connected within 300 ms"}));
}

TEST_F(SimTest, LaunchOrdersReachTheAgentAsRecords) {
  std::vector<std::uint8_t> details(3000);
  for (std::size_t i = 0; i < details.size(); ++i) details[i] = static_cast<std::uint8_t>(i * 7);
  const std::string detailsPath = WriteFile(details);
  struct TCase {
    std::vector<std::string> args;
    std::string said;
    bool hasAlarm;
    std::string commandLine;
    std::string alarmName;
    bool withDetails;
  };
  const TCase cases[] = {
      {{"--alarm", "Morning", "--remind", "--details", detailsPath},
       "sent alarm order \"Morning\" with command line \" /remind\"",
       true,
       " /remind",
       "Morning",
       true},
      {{"--alarm=Tea time"},
       "sent alarm order \"Tea time\" with command line \"\"",
       true,
       "",
       "Tea time",
       false},
      {{"--command", "\"/opt/my app/run\" --now"},
       "sent command order \"\"/opt/my app/run\" --now\"",
       false,
       "\"/opt/my app/run\" --now",
       "",
       false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.said);
    auto sim = StartSim(c.args);
    TFakeAgent agent("someone");
    ASSERT_TRUE(agent.Connect());
    ASSERT_TRUE(test::PumpUntil([&] { return !agent.orders.empty(); }));
    EXPECT_EQ(WaitExitPumping(*sim), std::optional<int>(0));
    EXPECT_TRUE(SimSaid("agent connected: someone"));
    EXPECT_TRUE(SimSaid(c.said));

    ASSERT_EQ(agent.orders.size(), 1u);
    const std::vector<std::uint8_t>& bytes = agent.orders[0];
    ASSERT_EQ(bytes.size(), kRunAsInfoSize);
    TRunAsInfo info = DecodeRunAsInfo(bytes.data(), bytes.size());
    EXPECT_EQ(HasAlarm(info), c.hasAlarm);
    EXPECT_EQ(CommandLineText(info), c.commandLine);
    EXPECT_TRUE(
        std::all_of(std::begin(info.Head), std::end(info.Head), [](char b) { return b == 0; }));
    if (!c.hasAlarm) {
      EXPECT_EQ(AlarmSize(info), 0);
      continue;
    }
    EXPECT_EQ(AlarmSize(info), static_cast<std::int32_t>(kAlarmBlockSize));
    TAlarmBlock block = MakeAlarmBlock(info);
    EXPECT_EQ(AlarmNameText(block), c.alarmName);
    EXPECT_EQ(LauncherIdOf(block), 0u);
    std::vector<std::uint8_t> expected(sizeof block.Details, 0);
    if (c.withDetails) std::copy_n(details.begin(), expected.size(), expected.begin());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), block.Details));
  }
}

TEST_F(SimTest, ExitOrderWaitsForTheAgentToLeave) {
  for (bool leaves : {true, false}) {
    SCOPED_TRACE(leaves ? "the agent leaves" : "the agent stays");
    // The wait covers the agent's connect as well: long when it must hold, shorter when it runs
    // out on purpose.
    const std::string waitMs = leaves ? "20000" : "3000";
    auto sim = StartSim({"--exit", "--wait-ms", waitMs});
    auto agent = std::make_unique<TFakeAgent>("obedient");
    ASSERT_TRUE(agent->Connect());
    ASSERT_TRUE(test::PumpUntil([&] { return !agent->controls.empty(); }));
    EXPECT_EQ(agent->controls[0], std::vector<std::uint8_t>{0});
    if (leaves) agent.reset();
    EXPECT_EQ(WaitExitPumping(*sim), std::optional<int>(leaves ? 0 : 1));
    EXPECT_TRUE(SimSaid("sent exit order"));
    EXPECT_EQ(SimSaid("runas_sim: the agent did not leave within 3000 ms of the exit order"),
              !leaves);
    EXPECT_TRUE(agent == nullptr || agent->orders.empty());
  }
}

TEST_F(SimTest, OneAlarmAndTheExitOrderThroughTheRealAgent) {
  auto agent = StartAgent();
  EXPECT_EQ(RunSim({"--alarm", "Morning", "--remind", "--wait-ms", "20000"}),
            std::optional<int>(0));
  EXPECT_TRUE(SimSaid("agent connected: " + CurrentUserName()));
  // The account the system vouches for, on the line after the identity.
  const std::vector<std::string> lines = SimLines();
  const auto connected =
      std::find(lines.begin(), lines.end(), "agent connected: " + CurrentUserName());
  ASSERT_TRUE(connected != lines.end() && connected + 1 != lines.end());
  EXPECT_TRUE(connected[1].starts_with("agent account: ")) << connected[1];
#ifndef _WIN32
  EXPECT_EQ(connected[1], "agent account: " + CurrentUserName());
#endif
  ASSERT_TRUE(WaitNotifierLine("alarm \"Morning\" for launcher "))
      << testing::PrintToString(Traces()) << testing::PrintToString(NotifierLines());
  auto notifier = NotifierLines();
  EXPECT_TRUE(std::any_of(notifier.begin(), notifier.end(), [](const std::string& line) {
    return line.starts_with("alarm \"Morning\" for launcher ") &&
           line.ends_with(" agentmode=1 remind=1");
  }));

  std::string marker = test::TempPath("zrv_sim_cmd");
  EXPECT_EQ(RunSim({"--command", test::TouchCommandLine(marker)}), std::optional<int>(0));
  EXPECT_TRUE(test::PumpUntil([&] { return std::filesystem::exists(marker); }));
  test::RemoveFile(marker);

  EXPECT_EQ(RunSim({"--exit", "--wait-ms", "20000"}), std::optional<int>(0));
  EXPECT_TRUE(SimSaid("sent exit order"));
  EXPECT_EQ(WaitExitPumping(*agent), std::optional<int>(0));
  EXPECT_EQ(CountTracePrefix("Received an order to exit via AGENT_CONTROL_PIPE. Exiting. ("), 1);
}

}  // namespace
}  // namespace zrv
