// Windows has no service manager protocol for the agent (it starts from the per-user Run key): the
// hooks do nothing, even with NOTIFY_SOCKET set, and leave the environment as it was.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/os/service.h"
#include "tests/support/test_support.h"

namespace zrv {
namespace {

TEST(ServiceTest, HooksAreNoOps) {
  for (const char* notifySocket : {"", "@zrv-sim-notify-unused"}) {
    test::SetEnv("NOTIFY_SOCKET", notifySocket);
    os::ServiceReady();
    os::ServiceStatus("RunAs: connected, AgentControl: connected, launchers: 0");
    os::ServiceStopping();
    const char* after = std::getenv("NOTIFY_SOCKET");
    EXPECT_EQ(after != nullptr ? std::string(after) : std::string(), notifySocket);
  }
  test::SetEnv("NOTIFY_SOCKET", "");
}

}  // namespace
}  // namespace zrv
