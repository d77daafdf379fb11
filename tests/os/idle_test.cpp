#include "platform/os/idle.h"

#include <gtest/gtest.h>

#include "tests/os/os_test_util.h"
#include "tests/os/saver_desktop.h"

namespace zrv::os {
namespace {

using test::TScopedEnv;

TEST(IdleTimersTest, ResetReachesTheSessionBusInBothForms) {
  test::TScratchDir dir;
  auto watch = test::TBusWatch::Start(dir.Path());
  if (!test::kNotifyProtocol) {
    ResetIdleTimers();  // no session bus here: the system call itself must simply return
    return;
  }
  ASSERT_NE(watch, nullptr) << "private session bus did not start";
  TScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", watch->Address());
  ResetIdleTimers();
  const auto seen = [&](const char* text) {
    return test::WaitUntil([&] { return watch->Seen().find(text) != std::string::npos; });
  };
  EXPECT_TRUE(seen("-> destination=org.freedesktop.ScreenSaver serial="));
  EXPECT_TRUE(
      seen("path=/ScreenSaver; interface=org.freedesktop.ScreenSaver; member=SimulateUserActivity"))
      << watch->Seen();
  EXPECT_TRUE(seen("-> destination=org.gnome.Mutter.IdleMonitor serial="));
  EXPECT_TRUE(
      seen("path=/org/gnome/Mutter/IdleMonitor/Core; "
           "interface=org.gnome.Mutter.IdleMonitor; member=ResetIdletime"))
      << watch->Seen();
  // The desktops whose screen saver offers only a name of its own.
  for (const char* desktop : {"gnome", "mate", "cinnamon"}) {
    const std::string service = std::string("org.") + desktop + ".ScreenSaver";
    EXPECT_TRUE(seen(("-> destination=" + service + " serial=").c_str())) << service;
    EXPECT_TRUE(seen(("path=/org/" + std::string(desktop) + "/ScreenSaver; interface=" + service +
                      "; member=SimulateUserActivity")
                         .c_str()))
        << watch->Seen();
  }
}

// Each screen saver Debian packages, really running on a display and bus of its own: blanked
// before the reset, awake after it. The reset reaches it only through DISPLAY and the session
// bus, as the agent's does.
class IdleTimersWakeTest : public testing::TestWithParam<test::TSaver> {};

TEST_P(IdleTimersWakeTest, ABlankedScreenWakes) {
  test::TScratchDir dir;
  std::string whyNot;
  auto desktop = test::TSaverDesktop::Start(GetParam(), dir.Path(), whyNot);
  if (desktop == nullptr) GTEST_SKIP() << whyNot;
  TScopedEnv display("DISPLAY", desktop->Display());
  TScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", desktop->BusAddress());
  ASSERT_TRUE(desktop->Blank()) << "the saver did not blank";
  ResetIdleTimers();
  EXPECT_TRUE(test::WaitUntil([&] { return !desktop->Blanked(); }));
}

INSTANTIATE_TEST_SUITE_P(RealSavers, IdleTimersWakeTest,
                         testing::Values(test::TSaver::kXServer, test::TSaver::kDpms,
                                         test::TSaver::kMate, test::TSaver::kXScreenSaver),
                         [](const auto& info) { return test::SaverName(info.param); });

// An X server that goes away in the middle of a reset: Xlib's own handling would end the process;
// the reset must give up on that display and the next one must still wake the screen.
TEST(IdleTimersTest, AnXServerThatHangsUpMidResetEndsNothing) {
  test::TScratchDir dir;
  std::string whyNot;
  auto desktop = test::TSaverDesktop::Start(test::TSaver::kXServer, dir.Path(), whyNot);
  if (desktop == nullptr) GTEST_SKIP() << whyNot;
  const std::string cut = desktop->CutDisplay();
  ASSERT_FALSE(cut.empty()) << "no display number of our own could be had";
  TScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.File("no-bus"));
  {
    TScopedEnv display("DISPLAY", cut);
    ResetIdleTimers();
    ASSERT_TRUE(desktop->ServeCutConnection()) << "the reset never connected";
  }
  TScopedEnv display("DISPLAY", desktop->Display());
  ASSERT_TRUE(desktop->Blank()) << "the saver did not blank";
  ResetIdleTimers();
  EXPECT_TRUE(test::WaitUntil([&] { return !desktop->Blanked(); }));
}

TEST(IdleTimersTest, ADisplayThatCannotBeReachedChangesNothing) {
  test::TScratchDir dir;
  // No server behind the name, and a name that is not a display at all (no host name: a lookup
  // could hold the resetter past the next test's reset).
  for (const char* name : {":4711", "garbage"}) {
    TScopedEnv display("DISPLAY", name);
    TScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.File("no-bus"));
    for (int i = 0; i < 10; ++i) ResetIdleTimers();
  }
}

TEST(IdleTimersTest, WithoutABusNothingHappensAndEveryCallReturns) {
  test::TScratchDir dir;
  TScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.File("no-bus"));
  for (int i = 0; i < 100; ++i) ResetIdleTimers();
}

}  // namespace
}  // namespace zrv::os
