// A blanked screen wakes when an order arrives: the real ZRVAgent, on a private desktop running
// a real screen saver (tests/os/saver_desktop.h), receives an alarm order and a command order
// from the fake RunAs server; the saver must report the screen awake after each.
#include <filesystem>

#include "tests/e2e/e2e_fixture.h"
#include "tests/os/saver_desktop.h"
#include "tests/support/scratch_dir.h"

namespace zrv {
namespace {

using test::TSaver;

class WakeE2E : public test::AgentE2E, public testing::WithParamInterface<TSaver> {};

TEST_P(WakeE2E, AlarmOrderAndCommandOrderEachWakeABlankedScreen) {
  test::TScratchDir dir;
  std::string whyNot;
  auto desktop = test::TSaverDesktop::Start(GetParam(), dir.Path(), whyNot);
  if (desktop == nullptr) GTEST_SKIP() << whyNot;
  // The agent finds the desktop the way a session's agent does: through its environment.
  test::TScopedEnv display("DISPLAY", desktop->Display());
  test::TScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", desktop->BusAddress());
  test::TFakeRunAsServer server;
  auto agent = StartAgent();
  ASSERT_TRUE(test::PumpUntil([&] { return server.BothConnected(); }));

  ASSERT_TRUE(desktop->Blank()) << "the saver did not blank";
  server.SendOrder(EncodeAlarmOrder("Morning", "", {}));
  EXPECT_TRUE(test::PumpUntil([&] { return !desktop->Blanked(); }))
      << "alarm order; traces:\n"
      << testing::PrintToString(Traces());
  ASSERT_TRUE(WaitTrace(Line("Alarm \"Morning\" added to BroadcastList (")));

  ASSERT_TRUE(desktop->Blank()) << "the saver did not blank again";
  const std::string marker = dir.File("command-ran");
  server.SendOrder(EncodeCommandOrder(test::TouchCommandLine(marker)));
  EXPECT_TRUE(test::PumpUntil([&] { return !desktop->Blanked(); })) << "command order";
  EXPECT_TRUE(test::PumpUntil([&] { return std::filesystem::exists(marker); }));

  agent->RequestQuit();
  EXPECT_EQ(WaitExitPumping(*agent), std::optional<int>(0));
}

INSTANTIATE_TEST_SUITE_P(RealSavers, WakeE2E,
                         testing::Values(TSaver::kXServer, TSaver::kDpms, TSaver::kMate,
                                         TSaver::kXScreenSaver),
                         [](const auto& info) { return test::SaverName(info.param); });

}  // namespace
}  // namespace zrv
