// The idle cost of the running agent, in two parts of one run:
//  1. No RunAs server: the agent against a bare program that makes the same two failed connection
//     attempts per 50 ms pass with the raw calls (idle_floor), both running at the same time:
//     share of one core over each window, wake-ups per second and resident memory (Linux VmRSS /
//     Windows working set).
//  2. Connected to a quiet server: this program serves "ZRV_RunAs" and "ZRV_AgentControl" itself
//     (its main thread keeps processing their messages), starts a second agent, waits until both
//     channels of it stand and then sends nothing: the agent's wake-ups per second and its share
//     of one core over each window. An agent that waits for work should not wake at all.
//
// Wake-ups: the sum of voluntary_ctxt_switches over /proc/<pid>/task/*/status, i.e. how often any
// thread of the process went to sleep (and so was woken again); under Wine the same figure of the
// Linux process that runs the program, through Z:\proc. Windows itself gives no such figure.
//
// CPU: Linux reads utime+stime from /proc/<pid>/stat (clock ticks) and, finer, the threads'
// scheduler run time from /proc/<pid>/task/*/schedstat; Windows uses GetProcessTimes, except
// under Wine, which reports no times for other processes: there the same /proc figures of the
// Linux processes that run the two programs are read through Z:\proc, and the wineserver's too.
// The agent (ZRVAgent of this program's directory, or the one $ZRV_BENCH_AGENT names) runs with a
// private XDG_SESSION_ID and ZRV_RUNAS_ACCOUNT set to the current user. In part 1 no RunAs server
// may exist (checked before and after, and through the agent's trace); in part 2 only our agent
// may connect to ours: a disturbed run ends with exit code 2 and should be repeated.
//
// Usage: idle_bench [window seconds [windows]]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/harness.h"
#include "orders/pipe_names.h"
#include "platform/app/app.h"
#include "platform/os/process.h"
#include "platform/os/sleep.h"
#include "platform/os/user.h"
#include "platform/pipes/pipes.h"
#include "tests/support/env.h"
#include "tests/support/fake_server.h"
#include "tests/support/raw_peer.h"

namespace zrv::bench {
namespace {

using test::PipeExists;
using test::RawConnectOnce;
using test::TFakeRunAsServer;

constexpr int kWarmUpMs = 2000;
constexpr int kDisturbed = 2;

constexpr int kFreeNamesLimitMs = 300000;
constexpr std::chrono::milliseconds kConnectLimit{30000};

// A program started here and killed when this goes, whatever way the run ends.
class TStarted {
 public:
  explicit TStarted(const std::string& commandLine)
      : process_(os::TChildProcess::Start(commandLine).ValueOr(nullptr)) {}
  ~TStarted() { reset(); }
  void reset() {
    if (process_) process_->Kill();
    process_.reset();
  }
  explicit operator bool() const { return process_ != nullptr; }
  os::TChildProcess* operator->() const { return process_.get(); }

 private:
  std::unique_ptr<os::TChildProcess> process_;
};

bool AnyServer() {
  return PipeExists(kRunAsPipe, TPipePlace::Server) ||
         PipeExists(kAgentControlPipe, TPipePlace::Server);
}

// Microseconds per call of `call`, median over blocks of 100 calls.
template <typename TCall>
double PerCallUs(const TCall& call) {
  TSamples blocks;
  for (int block = 0; block < 20; ++block) {
    const TClock::time_point start = TClock::now();
    for (int i = 0; i < 100; ++i) call();
    blocks.Add(MsBetween(start, TClock::now()) * 10);  // ms per 100 calls = 10 x us per call
  }
  return blocks.Median();
}

// What one idle pass is made of, timed in this process: where the agent's pass differs from the
// floor's.
void PassParts(TReport& report, const std::string& user) {
  TPipeClient client;
  client.SetPipeName(kRunAsPipe);
  client.SetPlace(TPipePlace::Server);
  client.SetServerAccount(user);
  report.Add("pass.client_connect_fail", PerCallUs([&] { client.Connect(1000); }), "us",
             "TPipeClient::Connect, no server (the agent, twice a pass)");
  report.Add("pass.raw_connect_fail",
             PerCallUs([] { RawConnectOnce(kRunAsPipe, TPipePlace::Server); }), "us",
             "raw attempt, no server (the floor, twice a pass)");
  report.Add("pass.process_messages", PerCallUs([] { Application().ProcessMessages(); }), "us",
             "nothing pending (the agent, once a pass)");
  report.Add("pass.user_name", PerCallUs([] { os::UserName(); }), "us", "os::UserName");
}

double Share(double fromMs, double toMs, double wallMs) { return (toMs - fromMs) / wallMs; }

// Wake-ups per second between two readings; negative when the system gave no figure.
double WakeUpsPerSecond(const TProcessUsage& from, const TProcessUsage& to, double wallMs) {
  if (from.wakeUps < 0 || to.wakeUps < 0) return -1;
  return (to.wakeUps - from.wakeUps) * 1000.0 / wallMs;
}

// Part 2: a second agent connected to a quiet server served here. Returns 0, 1 (failed) or
// kDisturbed; the figures go to `report`.
int Connected(int windowSeconds, int windows, TReport& report) {
  if (AnyServer()) {
    std::printf("disturbed: a RunAs server exists; run again later\n");
    return kDisturbed;
  }
  SetEnv("XDG_SESSION_ID", UniqueName("zrv-bench-idle-connected-"));
  const std::string trace = TempPath("zrv_idle_connected_trace");
  SetEnv("ZRV_TRACE", trace);
  TFakeRunAsServer server;
  auto connected = [&] { return server.RunAsClients() == 1 && server.ControlClients() == 1; };
  TStarted agent(AgentCommand());
  if (!agent) {
    std::printf("failed: cannot start %s\n", AgentCommand().c_str());
    return 1;
  }
  if (!PumpUntil(connected, kConnectLimit)) {
    std::printf("failed: the agent did not connect to both channels\n");
    return 1;
  }
  PumpFor(std::chrono::milliseconds(kWarmUpMs));
  TSamples shares, precise, wakeUps;
  TProcessUsage usage = QueryProcess(agent->HandleValue());
  TClock::time_point from = TClock::now();
  bool ok = usage.ok;
  for (int w = 0; w < windows && ok; ++w) {
    // This program's own wake-ups (at most every 100 ms) do not touch the agent.
    PumpUntil([] { return false; }, std::chrono::milliseconds(windowSeconds * 1000),
              std::chrono::milliseconds(100));
    const TProcessUsage now = QueryProcess(agent->HandleValue());
    const TClock::time_point at = TClock::now();
    ok = now.ok;
    const double wall = MsBetween(from, at);
    const double a = Share(usage.cpuMs, now.cpuMs, wall);
    shares.Add(a * 100);
    std::printf("connected window %d: agent %.3f%%", w + 1, a * 100);
    if (usage.preciseCpuMs >= 0 && now.preciseCpuMs >= 0) {
      const double ap = Share(usage.preciseCpuMs, now.preciseCpuMs, wall);
      precise.Add(ap * 100);
      std::printf("  (run time %.4f%%)", ap * 100);
    }
    const double rate = WakeUpsPerSecond(usage, now, wall);
    if (rate >= 0) {
      wakeUps.Add(rate);
      std::printf("  wake-ups %.2f/s", rate);
    }
    std::printf("\n");
    std::fflush(stdout);
    usage = now;
    from = at;
  }
  const bool alone = connected();
  // The exit order ends the agent; one that still runs 10 s later is killed.
  server.SendExit();
  PumpUntil([&] { return server.RunAsClients() == 0 && server.ControlClients() == 0; },
            std::chrono::milliseconds(10000));
  agent.reset();
  RemoveFile(trace);
  if (!ok) {
    std::printf("failed: the system gave no figures for the agent\n");
    return 1;
  }
  if (!alone) {
    std::printf("disturbed: the agent's channels dropped or another agent connected\n");
    return kDisturbed;
  }
  const std::string n =
      std::to_string(windows) + " windows of " + std::to_string(windowSeconds) + " s";
  if (!wakeUps.Empty()) {
    report.Add("connected.agent_wakeups", wakeUps.Median(), "1/s",
               "voluntary context switches, all threads, median of " + n + "; target <= 1");
    report.Add("connected.agent_wakeups.max", wakeUps.Max(), "1/s", "worst window");
  }
  report.Add("connected.agent_cpu", shares.Median(), "%core", "utime+stime, median of " + n);
  if (!precise.Empty()) {
    report.Add("connected.agent_cpu_runtime", precise.Median(), "%core", "schedstat run time");
  }
  return 0;
}

int Main(int argc, char** argv) {
  const int windowSeconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int windows = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string user = os::UserName();
  const std::string trace = TempPath("zrv_idle_trace");
  SetEnv("XDG_SESSION_ID", UniqueName("zrv-bench-idle-"));
  SetEnv("ZRV_RUNAS_ACCOUNT", user);
  SetEnv("ZRV_TRACE", trace);
  // Another program's RunAs server (a test running meanwhile) may come and go: wait for a gap.
  if (!PumpUntil([] { return !AnyServer(); }, std::chrono::milliseconds(kFreeNamesLimitMs),
                 std::chrono::milliseconds(200))) {
    std::printf("disturbed: a RunAs server exists; run again later\n");
    return kDisturbed;
  }

  std::printf("agent: %s\n", AgentCommand().c_str());
  TStarted agent(AgentCommand());
  TStarted floor(QuotedProgram(std::string("idle_floor") + ExeSuffix()));
  if (!agent || !floor) {
    std::printf("failed: cannot start %s or the floor program of %s\n", AgentCommand().c_str(),
                BinDir().c_str());
    return 1;
  }
  os::SleepMs(kWarmUpMs);

  TSamples agentShares, floorShares, agentPrecise, floorPrecise, ratios, preciseRatios, server;
  TSamples agentWakeUps, floorWakeUps;
  TProcessUsage serverUsage = QueryWineServer();
  TProcessUsage agentUsage = QueryProcess(agent->HandleValue());
  TProcessUsage floorUsage = QueryProcess(floor->HandleValue());
  TClock::time_point from = TClock::now();
  bool ok = agentUsage.ok && floorUsage.ok;
  for (int w = 0; w < windows && ok; ++w) {
    os::SleepMs(static_cast<std::uint32_t>(windowSeconds) * 1000);
    const TProcessUsage agentNow = QueryProcess(agent->HandleValue());
    const TProcessUsage floorNow = QueryProcess(floor->HandleValue());
    const TClock::time_point now = TClock::now();
    ok = agentNow.ok && floorNow.ok;
    const double wall = MsBetween(from, now);
    const double a = Share(agentUsage.cpuMs, agentNow.cpuMs, wall);
    const double f = Share(floorUsage.cpuMs, floorNow.cpuMs, wall);
    agentShares.Add(a * 100);
    floorShares.Add(f * 100);
    if (f > 0) ratios.Add(a / f);
    std::printf("window %d: agent %.3f%%  floor %.3f%%", w + 1, a * 100, f * 100);
    if (agentNow.preciseCpuMs >= 0 && floorNow.preciseCpuMs >= 0) {
      const double ap = Share(agentUsage.preciseCpuMs, agentNow.preciseCpuMs, wall);
      const double fp = Share(floorUsage.preciseCpuMs, floorNow.preciseCpuMs, wall);
      agentPrecise.Add(ap * 100);
      floorPrecise.Add(fp * 100);
      if (fp > 0) preciseRatios.Add(ap / fp);
      std::printf("  (run time: agent %.3f%%  floor %.3f%%)", ap * 100, fp * 100);
    }
    const double aw = WakeUpsPerSecond(agentUsage, agentNow, wall);
    const double fw = WakeUpsPerSecond(floorUsage, floorNow, wall);
    if (aw >= 0 && fw >= 0) {
      agentWakeUps.Add(aw);
      floorWakeUps.Add(fw);
      std::printf("  wake-ups: agent %.1f/s  floor %.1f/s", aw, fw);
    }
    const TProcessUsage serverNow = QueryWineServer();
    if (serverUsage.ok && serverNow.ok) {
      const double s = Share(serverUsage.preciseCpuMs, serverNow.preciseCpuMs, wall);
      server.Add(s * 100);
      std::printf("  (wineserver %.3f%%)", s * 100);
      serverUsage = serverNow;
    }
    std::printf("\n");
    std::fflush(stdout);
    agentUsage = agentNow;
    floorUsage = floorNow;
    from = now;
  }
  agent.reset();
  floor.reset();

  bool connected = false;
  TTailReader traceLines(trace);
  for (const std::string& line : traceLines.NewLines()) {
    connected = connected || line.rfind("Connected to RunAs Server", 0) == 0;
  }
  RemoveFile(trace);
  if (!ok) {
    std::printf("failed: the system gave no figures for a process\n");
    return 1;
  }
  if (connected || AnyServer()) {
    std::printf("disturbed: a RunAs server appeared during the run; run again later\n");
    return kDisturbed;
  }

  TReport report(
      "Idle cost: agent with no RunAs server against the bare floor, and agent connected to a "
      "quiet server, same run");
  const std::string n =
      std::to_string(windows) + " windows of " + std::to_string(windowSeconds) + " s";
  report.Add("idle.agent_cpu", agentShares.Median(), "%core", "utime+stime, median of " + n);
  report.Add("idle.floor_cpu", floorShares.Median(), "%core", "utime+stime, median of " + n);
  report.Add("idle.cpu_ratio", ratios.Median(), "x", "agent / floor; target <= 1.5");
  if (!agentPrecise.Empty()) {
    report.Add("idle.agent_cpu_runtime", agentPrecise.Median(), "%core", "schedstat run time");
    report.Add("idle.floor_cpu_runtime", floorPrecise.Median(), "%core", "schedstat run time");
    report.Add("idle.cpu_ratio_runtime", preciseRatios.Median(), "x", "agent / floor");
  }
  if (!agentWakeUps.Empty()) {
    report.Add("idle.agent_wakeups", agentWakeUps.Median(), "1/s",
               "voluntary context switches, all threads, median of " + n);
    report.Add("idle.floor_wakeups", floorWakeUps.Median(), "1/s", "the same, floor");
  }
  if (!server.Empty()) {
    report.Add("idle.wineserver_cpu_runtime", server.Median(), "%core",
               "serves both programs (and this one) at once");
  }
  PassParts(report, user);
  report.Add("idle.agent_rss", agentUsage.rssBytes / 1048576.0, "MiB",
             "at the end; Linux target <= 4 MB");
  report.Add("idle.agent_peak_rss", agentUsage.peakRssBytes / 1048576.0, "MiB");
  report.Add("idle.floor_rss", floorUsage.rssBytes / 1048576.0, "MiB", "at the end");
  const int status = Connected(windowSeconds, windows, report);
  if (status != 0) return status;
  report.Print();
  return 0;
}

}  // namespace
}  // namespace zrv::bench

int main(int argc, char** argv) {
  zrv::Application().Initialize();
  zrv::test::UseOwnServerPipeDir();  // the agents measured and the floor inherit it
  return zrv::bench::Main(argc, argv);
}
