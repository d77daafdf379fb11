// Faults around the real agent: its RunAs server going away again and again while orders flow,
// notifiers that crash, the agent itself killed, an exit order racing the shutdown, and peers
// of another account on its pipes.
#include <filesystem>

#include "tests/fault/fault_fixture.h"

namespace zrv {
namespace {

using namespace std::chrono_literals;
using test::FaultTest;
using test::TFakeRunAsServer;
using test::TScratchDir;

// The road of one alarm, kept small so that it can run with the agent under a checker
// (scripts/ci-extra runs it with ZRV_AGENT_WRAPPER=valgrind). The notifier crashes once ready,
// without asking: its block stays registered and the test's own client asks for it, so the road
// does not depend on how fast the agent runs.
class AgentUnderWrapper : public FaultTest {};

TEST_F(AgentUnderWrapper, OneAlarmAndOneCommandThenQuit) {
  const auto limit = Wrapped() ? 90s : test::kWaitLimit;
  test::SetEnv("KESTRONE_MODE", "crash");
  TFakeRunAsServer server;
  auto agent = StartWrappedAgent();
  ASSERT_TRUE(
      test::PumpUntil([&] { return server.received.size() == 1 && server.BothConnected(); }, limit))
      << AgentOutput();
  EXPECT_EQ(server.received[0], CurrentUserName());
  test::TAlarmClient client;
  ASSERT_TRUE(client.Connect());
  server.SendOrder(EncodeAlarmOrder("Checked", " /remind", {'d'}));
  ASSERT_TRUE(WaitTrace(Line("Alarm \"Checked\" added to BroadcastList ("), limit))
      << AgentOutput() << testing::PrintToString(Traces());
  const std::uint32_t id = TraceNumber("New launcher ").value();
  EXPECT_TRUE(WaitNotifierLine("ready"));
  client.Ask(id);
  ASSERT_TRUE(test::PumpUntil([&] { return !client.messages.empty(); }, limit));
  TAlarmBlock block{};
  ASSERT_TRUE(DecodeAlarmBlock(client.messages[0].data(), client.messages[0].size(), block));
  EXPECT_EQ(AlarmNameText(block), "Checked");
  EXPECT_EQ(LauncherIdOf(block), id);
  EXPECT_EQ(block.Details[0], 'd');

  TScratchDir dir;
  server.SendOrder(EncodeCommandOrder(test::TinyTouchCommandLine(dir.File("command"))));
  ASSERT_TRUE(test::PumpUntil([&] { return dir.Count() == 1; }, limit));
  ASSERT_TRUE(test::PumpUntil([&] { return CountTrace("Launcher ") == 2; }, limit));  // both done
  client.Disconnect();
  QuitAndExpectZero(*agent, limit);
}

// The server is taken down with its connections (what its death looks like to the agent) and
// comes back, again and again. Each cycle sends one order that is waited for and one that is
// still in flight when the server goes. Every order the agent takes is launched exactly once:
// each touches a marker of its own, so as many markers as launchers means none ran twice.
TEST_F(FaultTest, RunAsServerGoneAndBackRepeatedlyWhileOrdersFlow) {
  const int restarts = test::Scaled(100, 25);
  TScratchDir dir;
  TFakeRunAsServer server;
  auto agent = StartWrappedAgent();
  ASSERT_TRUE(
      test::PumpUntil([&] { return server.received.size() == 1 && server.BothConnected(); }));
  std::optional<int> fdsWarm;
  std::optional<long> rssWarm;
  for (int cycle = 0; cycle < restarts; ++cycle) {
    const std::string confirmed = dir.File("c" + std::to_string(cycle));
    server.SendOrder(test::ShortCommandOrder(test::TinyTouchCommandLine(confirmed)));
    ASSERT_TRUE(test::PumpUntil([&] { return std::filesystem::exists(confirmed); }))
        << "cycle " << cycle;
    server.SendOrder(
        test::ShortCommandOrder(test::TinyTouchCommandLine(dir.File("f" + std::to_string(cycle)))));
    test::PumpFor(std::chrono::milliseconds(cycle % 4));  // in flight at different stages
    server.Stop();
    server.Start();
    ASSERT_TRUE(test::PumpUntil([&] {
      return server.received.size() == static_cast<std::size_t>(cycle) + 2 &&
             server.BothConnected();
    })) << "cycle "
        << cycle;
    if (cycle == 9) {
      fdsWarm = test::DescriptorCount(agent->Id());
      rssWarm = test::ResidentKiB(agent->Id());
    }
  }
  // Every connection began with the identity, and nothing else came.
  for (const std::string& message : server.received) EXPECT_EQ(message, CurrentUserName());
  EXPECT_EQ(CountTrace("Connected to RunAs Server ("), restarts + 1);

  ASSERT_TRUE(test::PumpUntil([&] {
    return static_cast<int>(dir.Count()) == CountTrace("New launcher ") &&
           CountTrace("Launcher ") == CountTrace("New launcher ");
  })) << dir.Count()
      << " markers for " << CountTrace("New launcher ") << " launchers";
  EXPECT_GE(CountTrace("New launcher "), restarts);
  EXPECT_LE(CountTrace("New launcher "), 2 * restarts);

  // Descriptors and memory stay flat: what ten cycles needed, a hundred need too.
  std::optional<int> fds = test::DescriptorCount(agent->Id());
  std::optional<long> rss = test::ResidentKiB(agent->Id());
  if (fds && fdsWarm) EXPECT_LE(*fds, *fdsWarm + 2) << "descriptors after 10 cycles: " << *fdsWarm;
  if (rss && rssWarm && !test::kSanitized && !Wrapped()) {
    EXPECT_LE(*rss, *rssWarm + 2048) << "KiB resident after 10 cycles: " << *rssWarm;
  }
  std::printf(
      "restarts survived: %d, orders launched: %d, descriptors %d -> %d, VmRSS %ld -> %ld KiB\n",
      restarts, CountTrace("New launcher "), fdsWarm.value_or(-1), fds.value_or(-1),
      rssWarm.value_or(-1), rss.value_or(-1));
  QuitAndExpectZero(*agent);
}

}  // namespace
}  // namespace zrv
