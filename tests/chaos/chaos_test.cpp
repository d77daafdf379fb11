// The chaos run as a test (about 20 s of chaos on every platform; ZRV_CHAOS_SEED replays a seed,
// ZRV_CHAOS_SECONDS sets the length). The long runs are bench/chaos_bench.
#include <cstdio>

#include "tests/chaos/chaos_driver.h"
#include "tests/fault/fault_fixture.h"

namespace zrv {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

class ChaosTest : public test::FaultTest {};

TEST_F(ChaosTest, FaultsTogetherBreakNoInvariant) {
  chaos::TChaosSettings settings;
  settings.seed = chaos::SeedFromEnvironment();
  settings.duration = chaos::DurationFromEnvironment(20s);
  settings.binDir = test::BinDir();
  settings.startAgent = [this] { return StartWrappedAgent(); };
  // Process starts cost tens of milliseconds under Wine and in the sanitizer builds.
  settings.alarmsPerSecond = test::Scaled(4, 2);
  settings.checkMemory = !test::kSanitized && !Wrapped();
  // Under Wine every request to the wineserver counts as a wake-up of the agent's Linux process;
  // the thread sanitizer's own background thread wakes on its own.
  settings.idleWakeUps = kThreadSanitizer || Wrapped() ? -1 : test::kUnderWine ? 10 : 2;
  const chaos::TChaosResult result = chaos::RunChaos(settings);
  std::printf("%s", result.Summary().c_str());
  EXPECT_TRUE(result.failures.empty()) << "replay with ZRV_CHAOS_SEED=" << result.seed << "\n"
                                       << result.Summary() << AgentOutput();
  EXPECT_GT(result.counts.count("alarms.delivered") ? result.counts.at("alarms.delivered") : 0, 0);
}

}  // namespace
}  // namespace zrv
