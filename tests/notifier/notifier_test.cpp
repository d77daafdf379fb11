// The sample notifier against a raw server of the per-user alarm pipe.
#include <gtest/gtest.h>

#include "orders/pipe_names.h"
#include "orders/records.h"
#include "platform/os/process.h"
#include "platform/os/user.h"
#include "tests/os/os_test_util.h"
#include "tests/support/raw_alarm_server.h"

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
  // No alarm server is started in this test, so the refusal has to come from the command line
  // alone.
  auto notifier = os::TChildProcess::Start(test::Quoted(test::NotifierProgram()) + " /agentmode",
                                           {.watchReady = true})
                      .ValueOr(nullptr);
  ASSERT_NE(notifier, nullptr);
  EXPECT_TRUE(test::WaitUntil([&] {
    return test::ReadText(log).find("failed: no valid /launcher_id") != std::string::npos;
  })) << test::ReadText(log);
  EXPECT_EQ(test::ReadText(log).find("ready"), std::string::npos);
}

}  // namespace
}  // namespace zrv
