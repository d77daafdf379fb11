// Faults around the real agent: its RunAs server going away again and again while orders flow,
// notifiers that crash, the agent itself killed, an exit order racing the shutdown, and peers
// of another account on its pipes.
#include <filesystem>

#ifdef __linux__
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/os/places_posix.h"
#include "platform/os/socket_posix.h"
#include "tests/support/attacker_posix.h"
#endif

#include "agent/agent.h"
#include "tests/fault/fault_fixture.h"
#include "tests/support/raw_peer.h"

namespace zrv {
namespace {

using namespace std::chrono_literals;
using test::FaultTest;
using test::TFakeRunAsServer;
using test::TScratchDir;

// The road of one alarm, kept small so that it can run with the agent under a checker
// (scripts/ci-extra runs it with ZRV_AGENT_WRAPPER=valgrind). The notifier stays silent once
// ready, without asking: its block stays registered and the test's own client asks for it, so the
// road does not depend on how fast the agent runs.
class AgentUnderWrapper : public FaultTest {};

TEST_F(AgentUnderWrapper, OneAlarmAndOneCommandThenQuit) {
  const auto limit = Wrapped() ? 90s : test::kWaitLimit;
  UseSilentNotifiers();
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
  const int restarts = test::kUnderWine && !test::LongTests() ? 25 : 100;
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
      // At least one more identity: the agent may also have reached the server that was going
      // away, and its identity can then come again on the new connection.
      return server.received.size() >= static_cast<std::size_t>(cycle) + 2 &&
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
  EXPECT_GE(CountTrace("Connected to RunAs Server ("), restarts + 1);

  ASSERT_TRUE(test::PumpUntil([&] {
    return static_cast<int>(dir.Count()) == CountTrace("New launcher ") &&
           CountTrace("Launcher ") == CountTrace("New launcher ");
  })) << dir.Count()
      << " markers for " << CountTrace("New launcher ") << " launchers";
  EXPECT_GE(CountTrace("New launcher "), restarts);
  EXPECT_LE(CountTrace("New launcher "), 2 * restarts);

  // Descriptors and memory stay flat: what ten cycles needed, a hundred need too.
  // A leak never settles; a descriptor held a moment (a child not yet reaped, the trace file
  // open) does.
  std::optional<int> fds = test::DescriptorCount(agent->Id());
  if (fds && fdsWarm) {
    EXPECT_TRUE(test::PumpUntil([&] {
      fds = test::DescriptorCount(agent->Id());
      return fds && *fds <= *fdsWarm + 2;
    })) << "descriptors: "
        << fds.value_or(-1) << ", after 10 cycles: " << *fdsWarm;
  }
  std::optional<long> rss = test::ResidentKiB(agent->Id());
  if (rss && rssWarm && !test::kSanitized && !Wrapped()) {
    EXPECT_LE(*rss, *rssWarm + 2048) << "KiB resident after 10 cycles: " << *rssWarm;
  }
  std::printf(
      "restarts survived: %d, orders launched: %d, descriptors %d -> %d, VmRSS %ld -> %ld KiB\n",
      restarts, CountTrace("New launcher "), fdsWarm.value_or(-1), fds.value_or(-1),
      rssWarm.value_or(-1), rss.value_or(-1));
  QuitAndExpectZero(*agent);
}

// A notifier that dies before it is ready is started again and again with the same id, and the
// agent still stops at once on a quit; one that dies once ready without asking has its block
// dropped, so a later client that asks with its id (a newer notifier given the same id) gets
// nothing.
TEST_F(FaultTest, NotifierDyingBeforeReadinessIsStartedAgainWithItsId) {
  test::SetEnv("KESTRONE_MODE", "exit");
  TFakeRunAsServer server;
  auto agent = StartWrappedAgent();
  ASSERT_TRUE(test::PumpUntil([&] { return server.BothConnected(); }));
  server.SendOrder(EncodeAlarmOrder("Fragile", "", {}));
  ASSERT_TRUE(test::PumpUntil([&] { return TraceNumber("New launcher ").has_value(); }));
  const std::uint32_t id = *TraceNumber("New launcher ");
  const std::string started = "started /launcher_id:" + std::to_string(id) + " /agentmode";
  auto starts = [&] {
    auto lines = NotifierLines();
    return std::count(lines.begin(), lines.end(), started);
  };
  const std::string kill = "WaitForInputIdle() for Kestrone.exe timed out. Killing kestrone.exe (";
  const std::string registered = "Alarm \"Fragile\" added to BroadcastList (";
  // On every platform the notifier is started again, always with the same id, until the agent
  // stops: a program that has ended never counts as ready (Windows' WaitForInputIdle may say it
  // is idle; the agent looks whether it still runs), so its block is never registered.
  ASSERT_TRUE(test::PumpUntil([&] { return starts() >= 3 || CountTrace(registered) > 0; }));
  for (const std::string& line : NotifierLines()) {
    if (line.rfind("started ", 0) == 0) {
      EXPECT_EQ(line, started);
    }
  }
  EXPECT_EQ(CountTrace(registered), 0);
  // A quit still ends the agent at once (the notifier is gone: no readiness wait holds it).
  QuitAndExpectZero(*agent);
  // Every start but one still in its wait at the quit ended in the failed wait's kill line.
  EXPECT_GE(CountTrace(kill) + 1, static_cast<int>(starts()));
  EXPECT_EQ(CountTrace(registered), 0);
  EXPECT_EQ(CountTrace("Launcher "), 2);  // done, then terminated and freed
}

TEST_F(FaultTest, NotifierDyingOnceReadyHasItsBlockDroppedUnsent) {
  test::SetEnv("KESTRONE_MODE", "crash");
  TFakeRunAsServer server;
  auto agent = StartWrappedAgent();
  ASSERT_TRUE(test::PumpUntil([&] { return server.BothConnected(); }));
  server.SendOrder(EncodeAlarmOrder("Orphan", "", {}));
  ASSERT_TRUE(WaitTrace(Line("Alarm \"Orphan\" added to BroadcastList (")));
  ASSERT_TRUE(WaitNotifierLine("ready"));
  const std::uint32_t id = TraceNumber("New launcher ").value();
  test::PumpFor(500ms);  // the notifier is gone by now
  test::TAlarmClient late;
  ASSERT_TRUE(late.Connect());
  late.Ask(id);
  const std::string sid = std::to_string(id);
  EXPECT_TRUE(WaitTrace(
      Line("BroadcastItem with ThreadID = " + sid + " dropped: its notifier has ended. (")));
  test::PumpFor(300ms);
  EXPECT_TRUE(late.messages.empty());
  EXPECT_EQ(CountTrace("Finished broadcasting by launcher "), 0);
  // The agent goes on taking orders.
  TScratchDir dir;
  server.SendOrder(EncodeCommandOrder(test::TinyTouchCommandLine(dir.File("after"))));
  EXPECT_TRUE(test::PumpUntil([&] { return dir.Count() == 1; }));
  late.Disconnect();
  QuitAndExpectZero(*agent);
}

// Killed outright, the agent leaves the programs it started running, and a new agent in the same
// session starts cleanly: its instance guard, its per-user pipe and its channels come back.
TEST_F(FaultTest, AgentKilledOutrightLeavesItsProgramsAndANewAgentStartsCleanly) {
  TScratchDir dir;
  TFakeRunAsServer server;
  auto agent = StartWrappedAgent();
  ASSERT_TRUE(test::PumpUntil([&] { return server.received.size() == 1; }));
  const std::string survivor = dir.File("survivor");
  server.SendOrder(EncodeCommandOrder(test::TouchCommandLine(survivor, "", 5000)));
  ASSERT_TRUE(test::PumpUntil([&] { return CountTrace("Launcher ") == 1; }));  // started
  agent->Kill();
  EXPECT_FALSE(agent->Running());
  EXPECT_FALSE(std::filesystem::exists(survivor));  // still running...
  EXPECT_TRUE(test::PumpUntil([&] { return std::filesystem::exists(survivor); },
                              test::kWaitLimit + 5s));  // ...and ends

  auto next = StartWrappedAgent();
  ASSERT_TRUE(test::PumpUntil([&] {
    return server.received.size() == 2 && server.BothConnected();
  })) << AgentOutput();
  EXPECT_EQ(server.received[1], CurrentUserName());
  EXPECT_EQ(CountTrace("We are the 2nd instance."), 0);
  server.SendOrder(EncodeCommandOrder(test::TinyTouchCommandLine(dir.File("next"))));
  EXPECT_TRUE(test::PumpUntil([&] { return std::filesystem::exists(dir.File("next")); }));
  test::TAlarmClient client;
  EXPECT_TRUE(client.Connect());
  client.Disconnect();
  QuitAndExpectZero(*next);
}

// An exit order the agent has received but not yet handled when shutdown begins is handled while
// the per-user server is deactivated (shutdown step 3), and obeyed there. The hub runs in this
// process, the RunAs server's pipes are raw ends, so nothing is dispatched until the deactivation
// does it.
TEST_F(FaultTest, ExitOrderPendingWhileTheServerDeactivatesIsObeyed) {
  auto runAs = test::TRawServer::Create(kRunAsPipe, TPipePlace::Server);
  auto control = test::TRawServer::Create(kAgentControlPipe, TPipePlace::Server);
  ASSERT_TRUE(runAs && control);
  TDM dm;
  int exits = 0;
  dm.SetExitProcessForTesting([&] { ++exits; });
  dm.SetResetIdleTimersForTesting([] {});
  agent::ConfigureChannels(dm, CurrentUserName());
  ASSERT_TRUE(test::PumpUntil([&] {
    agent::KeepChannelsUp(dm, 1000);
    return dm.RunAsClient->Connected() && dm.AgentControlClient->Connected();
  }));
  auto runAsEnd = runAs->Accept();
  auto controlEnd = control->Accept();
  ASSERT_TRUE(runAsEnd && controlEnd);
  ASSERT_TRUE(runAsEnd->Receive().has_value());  // the identity
  test::PumpFor(100ms);

  const std::size_t postedBefore = Application().PostedCount();
  ASSERT_TRUE(controlEnd->Send({0}));
  // The channel's worker takes it in and posts it; the main thread handles nothing yet.
  ASSERT_TRUE(test::WaitUntil([&] { return Application().PostedCount() > postedBefore; }));
  EXPECT_EQ(exits, 0);
  dm.RunAsClient->Disconnect(false);     // shutdown step 2
  dm.AlarmTestPipeIA->SetActive(false);  // step 3
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(CountTrace("Received an order to exit via AGENT_CONTROL_PIPE. Exiting. ("), 1);
  dm.AgentControlClient->Disconnect(false);
}

#ifdef __linux__
// Binds both RunAs pipes' sockets in the server's directory, where only root may (a socket file
// that another account serves, as a server that was replaced or a stale file handed on would
// leave it). Root, before the impostor lets go of root: the sockets stay unlistened until then.
void BindImpostorSockets(int fds[2]) {
  const char* names[2] = {kRunAsPipe, kAgentControlPipe};
  for (int i = 0; i < 2; ++i) {
    const std::string path = os::ServerPipePath(names[i]);
    fds[i] = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
    sockaddr_un address;
    const socklen_t length = os::PathAddress(path, address);
    unlink(path.c_str());
    if (fds[i] < 0 || bind(fds[i], reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        chmod(path.c_str(), 0666) != 0) {
      fds[i] = -1;
    }
  }
}

// Serves both RunAs pipes as another account until the agent came three times on each, for at most
// `ms`: every connection that comes is sent an order (or the exit order) and read from. The
// sockets were bound by BindImpostorSockets; listen() here makes this account their server (the
// credentials a client reads are taken when the socket starts listening). Exit code: 0 when the
// agent came on both pipes and not one byte arrived, 1 when bytes arrived, 2 when the agent did
// not come, 3 on setup failure.
int ImpostorServer(int fds[2], const std::vector<std::uint8_t>& order, int ms) {
  for (int i = 0; i < 2; ++i) {
    if (fds[i] < 0 || listen(fds[i], 16) != 0) return 3;
  }
  int accepted[2] = {0, 0};
  long bytes = 0;
  const std::uint8_t exitOrder = 0;
  for (int elapsed = 0; elapsed < ms && (accepted[0] < 3 || accepted[1] < 3); elapsed += 10) {
    for (int i = 0; i < 2; ++i) {
      int peer = accept4(fds[i], nullptr, nullptr, SOCK_NONBLOCK);
      if (peer < 0) continue;
      ++accepted[i];
      if (i == 0) {
        send(peer, order.data(), order.size(), MSG_NOSIGNAL);
      } else {
        send(peer, &exitOrder, 1, MSG_NOSIGNAL);
      }
      usleep(20000);
      char buffer[256];
      ssize_t n;
      while ((n = recv(peer, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) bytes += n;
      close(peer);
    }
    usleep(10000);
  }
  if (bytes > 0) return 1;
  return accepted[0] >= 2 && accepted[1] >= 2 ? 0 : 2;
}

// Connects to the agent's per-user pipe at `path` as another account and asks for `id`. Exit
// code: 0 when nothing came back, 1 when something did, 3 when it could not connect at all.
int ImpostorRequest(const std::string& path, std::uint32_t id) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un address;
  const socklen_t length = os::PathAddress(path, address);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return 3;
  std::uint8_t request[4];
  std::memcpy(request, &id, sizeof request);
  send(fd, request, sizeof request, MSG_NOSIGNAL);
  pollfd readable{fd, POLLIN, 0};
  poll(&readable, 1, 1000);
  char buffer[4096];
  const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  close(fd);
  return n > 0 ? 1 : 0;
}

// Peers of another account on all three pipes: the agent reads nothing from them, answers
// nothing, launches nothing and does not obey their exit order.
TEST_F(FaultTest, PeersOfAnotherAccountAreNeitherReadNorAnsweredOnAnyPipe) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to be another account in a child";
  UseSilentNotifiers();  // ready, then silent: its block stays registered
  TScratchDir dir;
  std::filesystem::permissions(dir.Path(), std::filesystem::perms::all);
  const std::string marker = dir.File("impostor");
  auto agent = StartWrappedAgent();
  ASSERT_TRUE(WaitTrace(Line("Starting AlarmTestPipeIA server (")));
  int impostorFds[2] = {-1, -1};
  const std::vector<std::uint8_t> order = EncodeCommandOrder(test::TinyTouchCommandLine(marker));
  test::TNobodyChild impostor([&] { return ImpostorServer(impostorFds, order, 15000); },
                              [&] { BindImpostorSockets(impostorFds); });
  EXPECT_EQ(impostor.WaitExitBlocking(), 0);
  EXPECT_TRUE(agent->Running());
  EXPECT_EQ(CountTrace("Connected to RunAs Server ("), 0);
  EXPECT_EQ(CountTrace("New launcher "), 0);
  EXPECT_FALSE(std::filesystem::exists(marker));

  // The real server: an alarm whose block waits for its request.
  {
    TFakeRunAsServer server;
    ASSERT_TRUE(test::PumpUntil([&] { return server.BothConnected(); }));
    server.SendOrder(EncodeAlarmOrder("Private", "", {}));
    ASSERT_TRUE(WaitTrace(Line("Alarm \"Private\" added to BroadcastList (")));
    const std::uint32_t id = TraceNumber("New launcher ").value();
    // Ours, not nobody's: in a directory of ours that nobody else may enter.
    const std::string perUserPipe = os::UserPipeClientPath(AlarmTestPipeName(CurrentUserName()));
    test::TNobodyChild request([&] { return ImpostorRequest(perUserPipe, id); });
    EXPECT_EQ(request.WaitExitBlocking(), 3) << "another account reached " << perUserPipe;
    EXPECT_EQ(CountTrace("Finished broadcasting by launcher "), 0);
    test::TAlarmClient owner;
    ASSERT_TRUE(owner.Connect());
    owner.Ask(id);
    EXPECT_TRUE(test::PumpUntil([&] { return owner.messages.size() == 1; }));
    owner.Disconnect();
    QuitAndExpectZero(*agent);
  }
}
#endif

}  // namespace
}  // namespace zrv
