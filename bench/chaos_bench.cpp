// The long chaos run: the chaos driver of the tests (tests/chaos/chaos_driver.h) for as long as
// ZRV_CHAOS_SECONDS says (default 1800 s on Linux, 600 s under Wine), against the ZRVAgent of this
// program's directory or the one $ZRV_BENCH_AGENT names (a full path; Kestrone.exe and chaos_mark
// beside this program). ZRV_CHAOS_SEED replays a seed. Prints a progress line every 10 s, then
// the counts, the memory over time and every broken invariant, and RESULT lines for scripts.
//
// Serving "ZRV_RunAs", "ZRV_AgentControl" and the agent's per-user pipe collides with other
// programs doing the same (on Linux, give it a runtime directory of its own:
// XDG_RUNTIME_DIR=$(mktemp -d)).
//
// Exit code: 0 when every invariant held, 1 otherwise.
#include <cstdio>
#include <memory>

#include "bench/harness.h"
#include "platform/app/app.h"
#include "platform/os/user.h"
#include "tests/chaos/chaos_driver.h"
#include "tests/support/env.h"

namespace zrv::bench {
namespace {

using namespace std::chrono_literals;

std::string AgentPath() {
  const std::string agent = GetEnv("ZRV_BENCH_AGENT");
  return agent.empty() ? BinDir() + "ZRVAgent" + ExeSuffix() : agent;
}

int Main() {
  SetEnv("ZRV_RUNAS_ACCOUNT", os::UserName());
  QuietChildren();
  const std::string output = TempPath("zrv_chaos_agent_out");
  chaos::TChaosSettings settings;
  settings.seed = chaos::SeedFromEnvironment();
  settings.duration =
      chaos::DurationFromEnvironment(std::string(PlatformName()) == "linux" ? 1800s : 600s);
  settings.binDir = BinDir();
  settings.startAgent = [&] {
    return std::make_unique<test::TTestProcess>(AgentPath(), std::vector<std::string>{}, output);
  };
  settings.alarmsPerSecond = std::string(PlatformName()) == "linux" ? 4 : 2;
  settings.maxMissingPrograms = 8;
  settings.progress = Out();
  settings.progressSeconds = 10;
  // Under Wine every request to the wineserver counts as a wake-up of the agent's process.
  settings.idleWakeUps = std::string(PlatformName()) == "linux" ? 2 : 10;
  std::fprintf(Out(), "agent: %s\n", AgentPath().c_str());
  const chaos::TChaosResult result = chaos::RunChaos(settings);
  std::fprintf(Out(), "%s", result.Summary().c_str());
  TReport report("Chaos run, seed " + std::to_string(result.seed));
  for (const auto& [name, value] : result.counts) report.Add("chaos." + name, value, "");
  report.Add("chaos.idle_wakeups", result.idleWakeUps, "1/s");
  report.Add("chaos.exit_ms", result.exitMs, "ms");
  report.Add("chaos.failures", static_cast<double>(result.failures.size()), "");
  report.Print();
  RemoveFile(output);
  return result.failures.empty() ? 0 : 1;
}

}  // namespace
}  // namespace zrv::bench

int main() {
  zrv::Application().Initialize();
  zrv::test::UseOwnServerPipeDir();  // the agent it runs inherits it; never /run/zrv
  return zrv::bench::Main();
}
