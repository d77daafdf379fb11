// The sample notifier against a raw server of the per-user alarm pipe.
#include <gtest/gtest.h>

#include "orders/pipe_names.h"
#include "orders/records.h"
#include "platform/os/process.h"
#include "platform/os/user.h"
#include "tests/os/os_test_util.h"
#include "tests/support/raw_alarm_server.h"

#ifdef __linux__
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "platform/os/places_posix.h"
#include "platform/os/socket_posix.h"
#include "tests/support/attacker_posix.h"
#endif

namespace zrv {
namespace {

using test::TScopedEnv;

// Builds the bytes by a round trip: an alarm order is encoded with the name, decoded again, and
// the alarm block made from that record is stamped with the launcher id and encoded.
std::vector<std::uint8_t> Block(const std::string& name, std::uint32_t launcherId) {
  std::vector<std::uint8_t> order = EncodeAlarmOrder(name, "", {});
  TAlarmBlock block = MakeAlarmBlock(DecodeRunAsInfo(order.data(), order.size()));
  SetLauncherId(block, launcherId);
  return EncodeAlarmBlock(block);
}

TEST(NotifierTest, AsksForItsIdAndPrintsOnlyItsOwnAlarm) {
  const std::string pipe = AlarmTestPipeName(os::UserName());
  // A block for another launcher first, then ours (id 0: stamped with the requested id).
  auto server = test::TRawAlarmServer::Start(pipe, {Block("not mine", 777), Block("Wake up", 0)});
  ASSERT_NE(server, nullptr);

  test::TScratchDir dir;
  const std::string log = dir.File("kestrone.log");
  // Set before the child starts, because a process gets its environment at its start; later
  // changes here would not reach it.
  TScopedEnv logEnv("KESTRONE_LOG", log);
  TScopedEnv modeEnv("KESTRONE_MODE", "", true);
  auto notifier = os::TChildProcess::Start(test::Quoted(test::NotifierProgram()) +
                                               " /launcher_id:4242 /agentmode /remind",
                                           {.watchReady = true})
                      .ValueOr(nullptr);
  // A failed start became a null pointer through ValueOr, so the test has to stop here, before the
  // pointer is used.
  ASSERT_NE(notifier, nullptr);
  EXPECT_EQ(notifier->WaitReady(static_cast<std::uint32_t>(test::kWaitLimit.count())),
            os::TReadyResult::Ready);
  std::uint32_t requested = 0;
  ASSERT_TRUE(server->WaitRequest(requested));
  EXPECT_EQ(requested, 4242u);

  // The closing newline is part of the match, so the wait ends only once the whole line is in the
  // log.
  const std::string expected = "alarm \"Wake up\" for launcher 4242 agentmode=1 remind=1\n";
  EXPECT_TRUE(test::WaitUntil([&] {
    return test::ReadText(log).find(expected) != std::string::npos;
  })) << test::ReadText(log);
  // Read after our alarm was logged. The block for 777 comes earlier in the server's list, so a
  // line for it should already be here.
  const std::string text = test::ReadText(log);
  EXPECT_EQ(text.find("not mine"), std::string::npos) << text;
  EXPECT_EQ(text.find("failed"), std::string::npos) << text;
  // Position 0 means the log must open with this line, which holds because the scratch directory
  // is new.
  EXPECT_EQ(text.find("started /launcher_id:4242 /agentmode /remind\n"), 0u) << text;
}

TEST(NotifierTest, WithoutItsSwitchItRefusesAndSaysWhy) {
  test::TScratchDir dir;
  const std::string log = dir.File("kestrone.log");
  TScopedEnv logEnv("KESTRONE_LOG", log);
  TScopedEnv modeEnv("KESTRONE_MODE", "", true);
  auto notifier = os::TChildProcess::Start(test::Quoted(test::NotifierProgram()) + " /agentmode",
                                           {.watchReady = true})
                      .ValueOr(nullptr);
  ASSERT_NE(notifier, nullptr);
  EXPECT_TRUE(test::WaitUntil([&] {
    return test::ReadText(log).find("failed: no valid /launcher_id") != std::string::npos;
  })) << test::ReadText(log);
  EXPECT_EQ(test::ReadText(log).find("ready"), std::string::npos);
}

#ifdef __linux__
// Starts the notifier for launcher 4242 (its pipe passed in ZRV_AGENT_PIPE when `userPipe` is not
// empty) and says whether it got its alarm from `server`, as its log shows.
bool NotifierGetsItsAlarm(test::TRawAlarmServer& server, const std::string& userPipe,
                          std::string& log) {
  test::TScratchDir dir;
  const std::string logPath = dir.File("kestrone.log");
  TScopedEnv logEnv("KESTRONE_LOG", logPath);
  TScopedEnv modeEnv("KESTRONE_MODE", "", true);
  auto notifier = os::TChildProcess::Start(
                      test::Quoted(test::NotifierProgram()) + " /launcher_id:4242 /agentmode",
                      {.watchReady = true, .userPipe = userPipe})
                      .ValueOr(nullptr);
  if (notifier == nullptr) return false;
  std::uint32_t requested = 0;
  const bool asked = server.WaitRequest(requested, std::chrono::milliseconds(3000));
  const bool got = asked && test::WaitUntil([&] {
                     return test::ReadText(logPath).find("alarm \"Here\" for launcher 4242") !=
                            std::string::npos;
                   });
  log = test::ReadText(logPath);
  notifier->Kill();
  return got && requested == 4242u;
}

// The agent tells the notifiers it starts where its pipe is: that path is used, wherever it is,
// whatever the notifier's own rule would have found.
TEST(NotifierTest, ThePipePassedByTheAgentIsTheOneItUses) {
  test::TScratchDir served(std::filesystem::perms::owner_all);
  test::TScratchDir empty(std::filesystem::perms::owner_all);
  const std::string pipe = AlarmTestPipeName(os::UserName());
  std::unique_ptr<test::TRawAlarmServer> server;
  {
    TScopedEnv xdg("XDG_RUNTIME_DIR", served.Path());
    server = test::TRawAlarmServer::Start(pipe, {Block("Here", 0)});
  }
  ASSERT_NE(server, nullptr);
  TScopedEnv xdg("XDG_RUNTIME_DIR", empty.Path());  // its own rule would look here, in vain
  std::string log;
  EXPECT_TRUE(NotifierGetsItsAlarm(*server, served.File(pipe), log)) << log;
}

// A runtime directory another account controls, with that account's socket planted under the
// pipe's name: a notifier started without the agent's word looks by the agent's own rule only
// (the user's own directories), never there, and reaches the agent's pipe.
TEST(NotifierTest, ASocketPlantedInAForeignRuntimeDirectoryDivertsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to plant a socket as nobody";
  const std::optional<test::TAccount> nobody = test::NobodyAccount();
  if (!nobody) GTEST_SKIP() << "no account nobody";
  test::TScratchDir foreign(std::filesystem::perms::all);
  ASSERT_EQ(chown(foreign.Path().c_str(), nobody->uid, static_cast<gid_t>(-1)), 0);
  const std::string pipe = AlarmTestPipeName(os::UserName());
  sockaddr_un address;
  const socklen_t length = os::PathAddress(foreign.File(pipe), address);
  test::TNobodyChild planter([&] {
    const int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (bind(s, reinterpret_cast<const sockaddr*>(&address), length) != 0 || listen(s, 8) != 0 ||
        chmod(reinterpret_cast<const char*>(address.sun_path), 0777) != 0) {
      return 90;
    }
    for (;;) pause();
  });
  ASSERT_TRUE(planter.Started());
  ASSERT_TRUE(test::WaitUntil([&] { return std::filesystem::exists(foreign.File(pipe)); }));

  TScopedEnv xdg("XDG_RUNTIME_DIR", foreign.Path());
  auto server = test::TRawAlarmServer::Start(pipe, {Block("Here", 0)});  // where the agent would
  ASSERT_NE(server, nullptr);
  std::string log;
  EXPECT_TRUE(NotifierGetsItsAlarm(*server, "", log)) << log;
  planter.Kill();
}
#endif

}  // namespace
}  // namespace zrv
