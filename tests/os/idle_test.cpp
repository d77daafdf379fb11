#include "platform/os/idle.h"

#include <gtest/gtest.h>

#include "tests/os/os_test_util.h"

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
}

TEST(IdleTimersTest, WithoutABusNothingHappensAndEveryCallReturns) {
  test::TScratchDir dir;
  TScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.File("no-bus"));
  for (int i = 0; i < 100; ++i) ResetIdleTimers();
}

}  // namespace
}  // namespace zrv::os
