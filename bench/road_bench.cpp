// The road of an order through the real programs, timed: ZRVAgent (started from this program's
// directory, or the one $ZRV_BENCH_AGENT names, with its shipped constants) against a fake RunAs
// server served here, with the sample notifier Kestrone.exe. Three figures, each against a baseline
// taken in the same run:
//
//  1. Order to notifier ready: from the order's send to the notifier's "ready" line in its log
//     (KESTRONE_LOG), against starting the same notifier directly (os::TChildProcess::Start +
//     WaitReady, and the same log line seen the same way). The agent's side is split at its
//     "New launcher" trace line (order picked up by the main loop). Lines of the log and of the
//     trace are stamped when they appear, by a thread that follows each file (stamped_tail.h).
//  2. A burst of command-mode orders, each starting bench_mark once (which appends its token to
//     a file): time until every token is there, each exactly once, and the agent's peak memory;
//     against a plain loop here that starts the same program as many times, one after another.
//  3. The alarm request round trip through the agent: a client of the per-user pipe sends a
//     launcher id and receives its 2312-byte block; after each, one raw pipe round trip of the
//     same sizes (pipe_exchange.h) as the baseline. Requests go out after random pauses, so that
//     an agent that works in fixed passes would meet them anywhere within its pass.
//  Besides: the whole road with the normal notifier (order to printed alarm), and how many of
//  those alarms never reached their notifier.
//
// For 1 the agent's notifiers run in KESTRONE_MODE=crash (ready, then gone 300 ms later without
// asking): no notifier is left waiting. For 3 they run in KESTRONE_MODE=no-request (ready, then
// silent for 120 s): each registered block stays for our own requests, as the agent drops the
// block of a notifier that has ended; those notifiers end by themselves after the run.
//
// Serving "ZRV_RunAs" and "ZRV_AgentControl" (and the agent's per-user pipe) collides with other
// programs doing the same: on Linux these names are machine-wide. The run checks that the names
// are free before it starts and that only its own agent connects; otherwise it ends with exit
// code 2 (disturbed) and should be repeated.
//
// Usage: road_bench [ready=N] [road=N] [burst=N] [reps=N] [rt=N] [batch=N]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "bench/pipe_exchange.h"
#include "bench/stamped_tail.h"
#include "orders/pipe_names.h"
#include "orders/records.h"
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
using test::TFakeRunAsServer;

using std::chrono::milliseconds;

constexpr int kDisturbed = 2;
constexpr milliseconds kStepLimit{30000};
constexpr milliseconds kFreeNamesLimit{120000};

struct TOptions {
  int ready = 40;    // order-to-ready samples (and as many direct ones)
  int road = 20;     // whole roads with the normal notifier
  int burst = 1000;  // command orders per burst
  int reps = 2;      // bursts (and plain loops), alternating
  int roundTrips = 200;
  int batch = 25;  // alarms registered at once for the round trips
};

TOptions ParseOptions(int argc, char** argv) {
  TOptions options;
  const std::map<std::string, int*> keys = {{"ready", &options.ready},   {"road", &options.road},
                                            {"burst", &options.burst},   {"reps", &options.reps},
                                            {"rt", &options.roundTrips}, {"batch", &options.batch}};
  for (int i = 1; i < argc; ++i) {
    const char* eq = std::strchr(argv[i], '=');
    if (eq == nullptr) continue;
    auto key = keys.find(std::string(argv[i], static_cast<std::size_t>(eq - argv[i])));
    if (key != keys.end()) *key->second = std::atoi(eq + 1);
  }
  return options;
}

class TDisturbed : public std::exception {
 public:
  explicit TDisturbed(std::string why) : why_(std::move(why)) {}
  const char* what() const noexcept override { return why_.c_str(); }

 private:
  std::string why_;
};

class TFailed : public TDisturbed {
  using TDisturbed::TDisturbed;
};

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// One running agent with its notifier log and trace. Owner: the benchmark, on the main thread.
class TAgentSession {
 public:
  TAgentSession(TFakeRunAsServer& server, const std::string& notifierMode)
      : server_(server),
        notifierLog_(TempPath("zrv_bench_notifier")),
        trace_(TempPath("zrv_bench_trace")) {
    SetEnv("XDG_SESSION_ID", UniqueName("zrv-bench-road-"));
    SetEnv("KESTRONE_LOG", notifierLog_.Path());
    SetEnv("ZRV_TRACE", trace_.Path());
    SetEnv("KESTRONE_MODE", notifierMode);
    agent_ = os::TChildProcess::Start(AgentCommand()).ValueOr(nullptr);
    SetEnv("KESTRONE_MODE", "");
    if (!agent_) throw TFailed("cannot start " + AgentCommand());
    // No destructor runs for a constructor that throws: the agent goes here.
    if (!PumpUntil([&] { return server_.RunAsClients() > 0 && server_.ControlClients() > 0; },
                   kStepLimit)) {
      agent_->Kill();
      throw TFailed("the agent did not connect");
    }
    PumpFor(milliseconds(200));
    if (!Alone()) {
      agent_->Kill();
      throw TDisturbed("another agent connected to this run's RunAs server");
    }
  }
  ~TAgentSession() {
    server_.SendExit();
    if (!PumpUntil([&] { return server_.RunAsClients() == 0 && server_.ControlClients() == 0; },
                   milliseconds(10000))) {
      agent_->Kill();
    }
    agent_.reset();
    if (!GetEnv("ZRV_BENCH_KEEP").empty()) {
      std::fprintf(Out(), "kept: %s %s\n", notifierLog_.Path().c_str(), trace_.Path().c_str());
      return;
    }
    RemoveFile(notifierLog_.Path());
    RemoveFile(trace_.Path());
  }
  // Only our agent may be connected to our server.
  bool Alone() const { return server_.RunAsClients() == 1 && server_.ControlClients() == 1; }
  void CheckAlone() const {
    if (!Alone()) throw TDisturbed("another agent connected to this run's RunAs server");
  }
  TProcessUsage Usage() const { return QueryProcess(agent_->HandleValue()); }
  TStampedTail& NotifierLog() { return notifierLog_; }
  TStampedTail& Trace() { return trace_; }

 private:
  TFakeRunAsServer& server_;
  TStampedTail notifierLog_;
  TStampedTail trace_;
  std::unique_ptr<os::TChildProcess> agent_;
};

std::string NotifierCommand(std::uint32_t launcherId) {
  return QuotedProgram("Kestrone.exe") + " /launcher_id:" + std::to_string(launcherId) +
         " /agentmode";
}

milliseconds RandomPause(std::mt19937& random, int maxMs) {
  return milliseconds(std::uniform_int_distribution<int>(0, maxMs)(random));
}

// 1. Order to ready, through the agent and directly, alternating. The agent's notifiers run in
// crash mode: they never ask, so no alarm request is in flight while the next sample runs.
void OrderToReady(TFakeRunAsServer& server, TAgentSession& agent, const TOptions& options,
                  TReport& report, std::mt19937& random) {
  TStampedTail& log = agent.NotifierLog();
  TStampedTail& trace = agent.Trace();
  TSamples orderToReady, pickup, launcherToReady, directWait, directSeen;
  for (int i = 0; i < options.ready; ++i) {
    agent.CheckAlone();
    log.NewLines();
    trace.NewLines();
    const std::string name = "Ready" + std::to_string(i);
    std::optional<TClock::time_point> picked, ready;
    bool done = false;
    const TClock::time_point sent = TClock::now();
    server.SendOrder(EncodeAlarmOrder(name, "", {}));
    PumpUntil(
        [&] {
          for (const auto& [line, seen] : trace.NewLines()) {
            if (!picked && StartsWith(line, "New launcher ")) picked = seen;
            if (StartsWith(line, "Launcher ") && line.find(" is done. (") != std::string::npos) {
              done = true;
            }
          }
          for (const auto& [line, seen] : log.NewLines()) {
            if (!ready && line == "ready") ready = seen;
          }
          return ready && done;
        },
        kStepLimit);
    if (!picked || !ready || !done) throw TFailed("alarm " + name + " did not reach a notifier");
    orderToReady.Add(MsBetween(sent, *ready));
    pickup.Add(MsBetween(sent, *picked));
    launcherToReady.Add(MsBetween(*picked, *ready));
    PumpFor(RandomPause(random, 50));

    // The same notifier started here; it must not ask the agent for an alarm.
    SetEnv("KESTRONE_MODE", "no-request");
    const TClock::time_point start = TClock::now();
    std::unique_ptr<os::TChildProcess> notifier =
        os::TChildProcess::Start(NotifierCommand(4000000000u + i),
                                 {.workDir = BinDir(), .watchReady = true})
            .ValueOr(nullptr);
    SetEnv("KESTRONE_MODE", "");
    if (!notifier || notifier->WaitReady(15000) != os::TReadyResult::Ready) {
      throw TFailed("the notifier started directly did not become ready");
    }
    const TClock::time_point waited = TClock::now();
    std::optional<TClock::time_point> seen;
    PumpUntil(
        [&] {
          for (const auto& [line, stamp] : log.NewLines()) {
            if (line == "ready") seen = stamp;
          }
          return seen.has_value();
        },
        kStepLimit);
    notifier->Kill();
    if (!seen) throw TFailed("the notifier started directly wrote no ready line");
    directWait.Add(MsBetween(start, waited));
    directSeen.Add(MsBetween(start, *seen));
    PumpFor(RandomPause(random, 50));
  }
  report.AddSamples("order_to_ready", orderToReady, "ms");
  report.Add("order_to_ready.pickup.median", pickup.Median(), "ms",
             "order sent -> agent's 'New launcher' trace line; target <= 1 (Linux)");
  report.Add("order_to_ready.pickup.min", pickup.Min(), "ms");
  report.Add("order_to_ready.pickup.p99", pickup.P99(), "ms");
  report.Add("order_to_ready.launcher.median", launcherToReady.Median(), "ms",
             "'New launcher' line -> notifier's 'ready' line");
  report.AddSamples("direct_ready_wait", directWait, "ms");
  report.Add("direct_ready_seen.median", directSeen.Median(), "ms",
             "Start -> 'ready' line seen, as on the agent's side");
  report.Add("order_to_ready.bound", directSeen.Median() + 52, "ms",
             "direct (seen) + 52; target: order_to_ready.median <= bound");
  report.Add("order_to_ready.excess", orderToReady.Median() - directSeen.Median(), "ms",
             "median order_to_ready - direct; target <= 52 (the launcher's 50 ms pause is the "
             "floor)");
}

// The whole road with the normal notifier: how often its alarm reaches it, and how long that
// takes when it does. A notifier whose request the agent had no block for yet waits on (until its
// own lifetime bound) and is counted as lost.
void RoadDelivery(TFakeRunAsServer& server, TAgentSession& agent, const TOptions& options,
                  TReport& report, std::mt19937& random) {
  TStampedTail& log = agent.NotifierLog();
  TSamples orderToAlarm;
  int lost = 0;
  for (int i = 0; i < options.road; ++i) {
    agent.CheckAlone();
    log.NewLines();
    const std::string name = "Road" + std::to_string(i);
    std::optional<TClock::time_point> alarm;
    const TClock::time_point sent = TClock::now();
    server.SendOrder(EncodeAlarmOrder(name, "", {}));
    PumpUntil(
        [&] {
          for (const auto& [line, seen] : log.NewLines()) {
            if (StartsWith(line, "alarm \"" + name + "\"")) alarm = seen;
          }
          return alarm.has_value();
        },
        milliseconds(3000));
    if (alarm) {
      orderToAlarm.Add(MsBetween(sent, *alarm));
    } else {
      ++lost;
    }
    PumpFor(RandomPause(random, 50));
  }
  report.Add("road.alarms_lost", lost, "",
             "of " + std::to_string(options.road) +
                 " orders, notifier asked once and got no block within 3 s");
  report.AddSamples("road.order_to_alarm", orderToAlarm, "ms");
}

// Commands that each append their token to `marker`.
std::vector<std::string> MarkCommands(const std::string& marker, int count) {
  std::vector<std::string> commands;
  for (int i = 0; i < count; ++i) {
    commands.push_back(QuotedProgram(std::string("bench_mark") + ExeSuffix()) + " \"" + marker +
                       "\" " + std::to_string(i));
  }
  return commands;
}

// Waits until every token 0..count-1 is in `marker`, then a little longer for latecomers; throws
// unless each is there exactly once. Returns when the last arrived.
TClock::time_point WaitMarks(const std::string& marker, int count,
                             const std::function<void()>& meanwhile) {
  TTailReader reader(marker);
  std::vector<int> seen(count, 0);
  int distinct = 0;
  int total = 0;
  auto read = [&] {
    for (const std::string& line : reader.NewLines()) {
      const int token = std::atoi(line.c_str());
      if (token < 0 || token >= count) throw TFailed("unexpected mark " + line);
      if (seen[token]++ == 0) ++distinct;
      ++total;
    }
  };
  TClock::time_point last = TClock::now();
  const bool all = PumpUntil(
      [&] {
        meanwhile();
        read();
        last = TClock::now();
        return distinct == count;
      },
      milliseconds(600000), milliseconds(2));
  PumpFor(milliseconds(1000));
  read();
  if (!all) throw TFailed(std::to_string(count - distinct) + " programs never ran");
  if (total != count) throw TFailed(std::to_string(total - count) + " programs ran twice");
  return last;
}

// 2. A burst of command orders against a plain loop of starts, alternating.
void Burst(TFakeRunAsServer& server, TAgentSession& agent, const TOptions& options,
           TReport& report) {
  TSamples burstMs, plainMs, peakMb, pairRatios;
  double plainLast = 0, burstLast = 0;
  int plainRetries = 0;
  const double rssBefore = agent.Usage().rssBytes / 1048576.0;
  for (int rep = 0; rep < options.reps; ++rep) {
    {
      const std::string marker = TempPath("zrv_bench_plain");
      const std::vector<std::string> commands = MarkCommands(marker, options.burst);
      const TClock::time_point start = TClock::now();
      for (const std::string& command : commands) {
        // A start the system refuses (too many processes at once under Wine) is tried again.
        for (int attempt = 0; !os::TChildProcess::Start(command); ++attempt) {
          if (attempt == 1000) throw TFailed("plain start failed");
          ++plainRetries;
          os::SleepMs(10);
        }
      }
      plainLast = MsBetween(start, WaitMarks(marker, options.burst, [] {}));
      plainMs.Add(plainLast);
      RemoveFile(marker);
    }
    {
      agent.CheckAlone();
      const std::string marker = TempPath("zrv_bench_burst");
      const std::vector<std::string> commands = MarkCommands(marker, options.burst);
      double peak = 0;
      TClock::time_point start = TClock::now();
      // ZRV_BENCH_PROGRESS set: how far the agent got, every 500 ms (launchers created so far).
      const bool progress = !GetEnv("ZRV_BENCH_PROGRESS").empty();
      int created = 0;
      TClock::time_point lastShown = TClock::now();
      agent.Trace().NewLines();
      auto watch = [&] {
        const TProcessUsage usage = agent.Usage();
        peak = std::max({peak, usage.rssBytes / 1048576.0, usage.peakRssBytes / 1048576.0});
        if (!progress || MsBetween(lastShown, TClock::now()) < 500) return;
        lastShown = TClock::now();
        for (const auto& [line, seen] : agent.Trace().NewLines()) {
          created += StartsWith(line, "New launcher ") ? 1 : 0;
        }
        std::fprintf(Out(), "  %.0f ms: %d launchers, rss %.1f MiB\n", MsBetween(start, lastShown),
                     created, usage.rssBytes / 1048576.0);
      };
      start = TClock::now();
      for (const std::string& command : commands) server.SendOrder(EncodeCommandOrder(command));
      burstLast = MsBetween(start, WaitMarks(marker, options.burst, watch));
      burstMs.Add(burstLast);
      watch();
      peakMb.Add(peak);
      RemoveFile(marker);
      agent.CheckAlone();
    }
    pairRatios.Add(burstLast / plainLast);
    std::fprintf(Out(), "burst rep %d: plain %.0f ms, agent %.0f ms\n", rep + 1, plainLast,
                 burstLast);
    std::fflush(Out());
  }
  const std::string n =
      std::to_string(options.burst) + " starts, " + std::to_string(options.reps) + " reps, median";
  report.Add("burst.agent", burstMs.Median(), "ms", n + "; each started exactly once");
  report.Add("burst.plain_loop", plainMs.Median(), "ms", n);
  report.Add("burst.ratio", burstMs.Median() / plainMs.Median(), "x", "target <= 1.2");
  report.Add("burst.ratio_per_rep.median", pairRatios.Median(), "x",
             "each burst / the plain loop just before it");
  report.Add("burst.plain_loop_retries", plainRetries, "", "starts refused and tried again");
  report.Add("burst.agent_rss_before", rssBefore, "MiB");
  report.Add("burst.agent_peak_rss", peakMb.Max(), "MiB", "during the bursts");
}

// 3. The alarm request round trip, with blocks registered in batches by no-request notifiers.
void RoundTrip(TFakeRunAsServer& server, TAgentSession& agent, const TOptions& options,
               TReport& report, std::mt19937& random) {
  TStampedTail& trace = agent.Trace();
  const std::string user = os::UserName();
  std::optional<std::uint32_t> expected;
  std::optional<TClock::time_point> received;
  TPipeClient client;
  client.SetServerAccount(user);
  client.SetPipeName(AlarmTestPipeName(user));
  client.OnPipeMessage = [&](void*, std::uint32_t, TStream& stream) {
    const TClock::time_point now = TClock::now();
    TAlarmBlock block;
    if (DecodeAlarmBlock(stream.Bytes().data(), stream.Bytes().size(), block) && expected &&
        LauncherIdOf(block) == *expected) {
      received = now;
    }
  };
  if (!PumpUntil([&] { return client.Connect(1000); }, kStepLimit)) {
    throw TFailed("cannot connect to the agent's per-user pipe");
  }
  // The baseline: the same sizes over the raw calls, one exchange after each of ours.
  const std::unique_ptr<TExchange> raw = MakeServerRoundTrip(false);
  raw->Step();
  TSamples roundTrip, rawRoundTrip;
  for (int first = 0; static_cast<int>(roundTrip.Count()) < options.roundTrips;
       first += options.batch) {
    agent.CheckAlone();
    const int count = std::min(options.batch, options.roundTrips - first);
    for (int i = 0; i < count; ++i) {
      server.SendOrder(EncodeAlarmOrder("Trip" + std::to_string(first + i), "", {}));
    }
    // Launcher ids in order of the orders; the main thread writes "New launcher" right after
    // "Got RunAs message" of the same order.
    std::vector<std::uint32_t> ids;
    int registered = 0;
    if (!PumpUntil(
            [&] {
              for (const auto& [line, seen] : trace.NewLines()) {
                if (StartsWith(line, "New launcher ")) {
                  ids.push_back(static_cast<std::uint32_t>(
                      std::stoul(line.substr(std::strlen("New launcher ")))));
                }
                if (StartsWith(line, "Alarm \"Trip")) ++registered;
              }
              return registered == count;
            },
            kStepLimit) ||
        static_cast<int>(ids.size()) != count) {
      throw TFailed("the alarms of a batch were not registered");
    }
    for (std::uint32_t id : ids) {
      PumpFor(RandomPause(random, 60));
      expected = id;
      received.reset();
      const std::vector<std::uint8_t> request = EncodeAlarmRequest(id);
      const TClock::time_point sent = TClock::now();
      client.Write(request.data(), request.size());
      if (!PumpUntil([&] { return received.has_value(); }, milliseconds(5000))) {
        throw TFailed("no block for launcher " + std::to_string(id));
      }
      roundTrip.Add(MsBetween(sent, *received));
      const TClock::time_point rawSent = TClock::now();
      raw->Step();
      rawRoundTrip.Add(MsBetween(rawSent, TClock::now()));
    }
  }
  client.Disconnect(true);
  if (raw->Failed()) throw TFailed("the raw round trip went wrong");
  report.AddSamples("alarm_round_trip", roundTrip, "ms");  // Linux: median <= 1, p99 <= 5
  report.AddSamples("raw_round_trip", rawRoundTrip, "ms");
  report.Add("alarm_round_trip.ratio", roundTrip.Median() / rawRoundTrip.Median(), "x",
             "median / raw median; target <= 3 (Wine)");
}

std::string BusyName() {
  const std::string user = os::UserName();
  for (const char* name : {kRunAsPipe, kAgentControlPipe}) {
    if (PipeExists(name, TPipePlace::Server)) return name;
  }
  if (PipeExists(AlarmTestPipeName(user))) return AlarmTestPipeName(user);
  return "";
}

int Main(int argc, char** argv) {
  const TOptions options = ParseOptions(argc, argv);
  SetEnv("ZRV_RUNAS_ACCOUNT", os::UserName());
  QuietChildren();
  DisableCoreFiles();  // the crash-mode notifiers
  std::mt19937 random(12345);
  // Another program's server or agent on these names would take our traffic: wait for them.
  std::string busy;
  if (!PumpUntil([&] { return (busy = BusyName()).empty(); }, kFreeNamesLimit)) {
    std::fprintf(Out(), "disturbed: pipe %s is served by another program\n", busy.c_str());
    return kDisturbed;
  }
  std::fprintf(Out(), "agent: %s\n", AgentCommand().c_str());
  TReport report("Order road through the agent, against direct starts in the same run");
  try {
    TFakeRunAsServer server;
    if (options.ready > 0) {
      TAgentSession agent(server, "crash");
      OrderToReady(server, agent, options, report, random);
    }
    if (options.roundTrips > 0) {
      TAgentSession agent(server, "no-request");
      RoundTrip(server, agent, options, report, random);
    }
    if (options.road > 0 || (options.burst > 0 && options.reps > 0)) {
      TAgentSession agent(server, "");
      if (options.road > 0) RoadDelivery(server, agent, options, report, random);
      if (options.burst > 0 && options.reps > 0) Burst(server, agent, options, report);
    }
  } catch (const TFailed& e) {
    std::fprintf(Out(), "failed: %s\n", e.what());
    return 1;
  } catch (const TDisturbed& e) {
    std::fprintf(Out(), "disturbed: %s\n", e.what());
    return kDisturbed;
  }
  report.Print();
  return 0;
}

}  // namespace
}  // namespace zrv::bench

int main(int argc, char** argv) {
  zrv::Application().Initialize();
  zrv::test::UseOwnServerPipeDir();  // the agents measured inherit it
  return zrv::bench::Main(argc, argv);
}
