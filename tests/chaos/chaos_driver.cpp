#include "tests/chaos/chaos_driver.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <random>
#include <sstream>

#include "common/ZRVCommon.h"
#include "orders/pipe_names.h"
#include "orders/records.h"
#include "platform/pipes/pipes.h"
#include "tests/chaos/chaos_ledger.h"
#include "tests/chaos/chaos_probe.h"
#include "tests/support/env.h"
#include "tests/support/fake_server.h"
#include "tests/support/raw_peer.h"
#include "tests/support/test_support.h"

namespace zrv::chaos {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

#ifdef _WIN32
constexpr char kExe[] = ".exe";
#else
constexpr char kExe[] = "";
#endif

// Upper bounds of the run's waits (never timed assertions): a settle may wait for a never-ready
// notifier's 15000 ms readiness wait and its restart; Wine and the sanitizers are slow.
constexpr milliseconds kSettleLimit{90000};
constexpr milliseconds kConnectLimit{30000};
constexpr milliseconds kExitLimit{20000};
// One second long, so the difference MeasureIdle takes over it is already a rate per second.
// Another length would change what settings_.idleWakeUps means.
constexpr milliseconds kQuietSpan{1000};
// The pause of one pass of the chaos loop, and so roughly how late an event may be played when
// nothing else holds the loop up.
constexpr milliseconds kStepPause{5};
constexpr int kWarmUpAlarms = 6;
constexpr int kWarmUpCommands = 3;

enum class TKind {
  Alarm,
  Command,
  Missing,
  DropRunAs,
  DropControl,
  RestartBoth,
  StopAgent,
  JunkClient,
  SilentClient,
  LingeringClient
};

const char* KindName(TKind kind) {
  switch (kind) {
    case TKind::Alarm:
      return "alarm";
    case TKind::Command:
      return "command";
    case TKind::Missing:
      return "missing_program";
    case TKind::DropRunAs:
      return "drop_runas_pipe";
    case TKind::DropControl:
      return "drop_control_pipe";
    case TKind::RestartBoth:
      return "restart_both_pipes";
    case TKind::StopAgent:
      return "stop_agent";
    case TKind::JunkClient:
      return "junk_client";
    case TKind::SilentClient:
      return "silent_client";
    case TKind::LingeringClient:
      return "lingering_client";
  }
  return "?";
}

struct TEvent {
  // Milliseconds from the start of the chaos phase, not from the start of the run.
  double atMs = 0;
  TKind kind = TKind::Alarm;
  std::uint64_t detail = 0;  // the event's own seed: sizes, pauses, switches
};

// Rates relative to the alarm orders' rate.
struct TRate {
  TKind kind;
  double share;
};
constexpr TRate kRates[] = {
    {TKind::Alarm, 1.0},         {TKind::Command, 0.25},
    {TKind::Missing, 0.03},      {TKind::DropRunAs, 0.035},
    {TKind::DropControl, 0.02},  {TKind::RestartBoth, 0.02},
    {TKind::StopAgent, 0.05},    {TKind::JunkClient, 0.12},
    {TKind::SilentClient, 0.06}, {TKind::LingeringClient, 0.02},
};

// The whole schedule of the chaos phase, from the seed alone.
std::vector<TEvent> MakeSchedule(const TChaosSettings& settings) {
  // The single source of chance for the schedule, so the same settings give the same events. The
  // standard fixes this engine's output but not that of the distributions below, so a seed is
  // replayed exactly only with the same standard library.
  std::mt19937_64 random(settings.seed);
  double total = 0;
  for (const TRate& rate : kRates) total += rate.share;
  // One stream of random gaps serves all kinds together: the gap is drawn at the summed rate, and
  // the kind is picked afterwards by share. With 2 alarms per second the rate is 0.00317 per
  // millisecond, a mean gap of about 315 ms.
  std::exponential_distribution<double> gap(settings.alarmsPerSecond * total / 1000.0);
  std::uniform_real_distribution<double> pick(0, total);
  const double endMs = static_cast<double>(settings.duration.count()) * 1000.0;
  std::vector<TEvent> events;
  int missing = 0;
  for (double at = gap(random); at < endMs; at += gap(random)) {
    // Takes the shares off x until it turns negative. For x = 1.27, Alarm leaves 0.27, Command
    // leaves 0.02 and Missing makes it -0.01, so the kind is Missing. If rounding keeps x from
    // turning negative, the last row stands.
    double x = pick(random);
    TKind kind = TKind::Alarm;
    for (const TRate& rate : kRates) {
      kind = rate.kind;
      if ((x -= rate.share) < 0) break;
    }
    // Past the limit the event turns into an ordinary command instead of being dropped, so the
    // number and times of the events stay as drawn. With a limit of 2, the third Missing becomes a
    // Command.
    if (kind == TKind::Missing && ++missing > settings.maxMissingPrograms) kind = TKind::Command;
    // The detail is drawn even for kinds that ignore it, which keeps the later draws independent
    // of what Apply does with it.
    events.push_back({at, kind, random()});
  }
  return events;
}

// A fingerprint for the log: two runs that print the same value most likely played the same
// schedule. The order of the events counts, and times enter as whole milliseconds, so smaller
// differences do not show.
std::uint64_t Digest(const std::vector<TEvent>& events) {
  std::uint64_t h = 1469598103934665603ull;
  for (const TEvent& event : events) {
    h = (h ^ static_cast<std::uint64_t>(event.atMs)) * 1099511628211ull;
    h = (h ^ static_cast<std::uint64_t>(event.kind)) * 1099511628211ull;
    h = (h ^ event.detail) * 1099511628211ull;
  }
  return h;
}

// Adds the quotes and escapes nothing, so the text must not contain a quote itself.
std::string Quote(const std::string& text) { return "\"" + text + "\""; }

// A file that cannot be opened counts as 0 lines, and a last line without a line break still
// counts.
long LinesOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  long n = 0;
  std::string line;
  while (std::getline(in, line)) ++n;
  return n;
}

// A figure the platform does not provide is shown as "n/a", which keeps it apart from a real 0.
std::string Show(const TAgentFigures& f) {
  const auto value = [](const auto& v) { return v ? std::to_string(*v) : std::string("n/a"); };
  return "threads " + value(f.threads) + ", descriptors/handles " + value(f.descriptors) +
         ", children " + value(f.children) + ", memory " + value(f.memoryKiB) + " KiB";
}

// A client of the agent's own account on its per-user pipe that sends junk: messages of every size
// whose first four bytes never name a launcher id the agent could hold (one to three zero bytes
// ask for id 0; longer ones for an id of 0xFF000000 or above). A stranger's request for a real
// id would use that block up by design: that is no junk.
std::vector<std::vector<std::uint8_t>> JunkMessages(std::uint64_t detail) {
  std::mt19937_64 random(detail);
  // Picking a class first and a size within it second gives 1 to 3 bytes the same chance as 17670
  // to 65535. A single draw over the whole range would hardly ever produce the short ones.
  static constexpr std::size_t kClasses[][2] = {
      {1, 3}, {4, 16}, {17, 2312}, {2313, 17669}, {17670, 65535}};
  const int count = 1 + static_cast<int>(random() % 8);
  std::vector<std::vector<std::uint8_t>> messages;
  for (int i = 0; i < count; ++i) {
    const auto& range = kClasses[random() % std::size(kClasses)];
    // Both ends of the range are included: for {17, 2312} this is 17 plus a remainder of 0 to
    // 2295.
    const std::size_t size = range[0] + random() % (range[1] - range[0] + 1);
    std::vector<std::uint8_t> message = test::Pattern(size, static_cast<std::uint32_t>(random()));
    if (size < 4) {
      std::fill(message.begin(), message.end(), 0);
    } else {
      // Index 3 holds the top byte of a little-endian 32-bit number, so the id is at least
      // 0xFF000000 whatever the first three bytes are.
      message[3] = 0xFF;
    }
    messages.push_back(std::move(message));
  }
  return messages;
}

// One chaos run. Owner of everything it makes; the main thread only.
class TChaosRun {
 public:
  explicit TChaosRun(const TChaosSettings& settings)
      : settings_(settings),
        dir_(test::TempPath("zrv_chaos")),
        trace_((dir_ / "trace.log").string()),
        userPipe_(AlarmTestPipeName(CurrentUserName())),
        env_() {
    fs::create_directories(dir_ / "markers");
    fs::create_directories(dir_ / "notifier");
    fs::create_directories(dir_ / "missing");
    result_.seed = settings.seed;
    SetEnvironment();
  }
  ~TChaosRun() {
    if (agent_ && stopped_) ContinueProcess(agent_->Id());
    agent_.reset();
    junk_.clear();
    silent_.clear();
    lingering_.clear();
    env_.clear();
    if (test::GetEnv("ZRV_CHAOS_KEEP") == "1") {
      Say("kept: " + dir_.string());
      return;
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  TChaosRun(const TChaosRun&) = delete;
  TChaosRun& operator=(const TChaosRun&) = delete;

  TChaosResult Run();

 private:
  struct TJunk {
    std::unique_ptr<TPipeClient> client;
    TClock::time_point until;
  };
  struct TSilent {
    std::unique_ptr<test::TRawEnd> end;
    TClock::time_point until;
  };

  void SetEnvironment();
  void Say(const std::string& text) const {
    if (settings_.progress == nullptr) return;
    std::fprintf(settings_.progress, "chaos: %s\n", text.c_str());
    std::fflush(settings_.progress);
  }
  void Fail(const std::string& text) { result_.failures.push_back(text); }
  bool StartAgent();
  void WarmUp();
  void Chaos();
  void Apply(const TEvent& event);
  void SendAlarm(std::uint64_t detail);
  void SendCommand(const std::string& marker);
  void SendMissing();
  void StopAgent(std::uint64_t detail);
  void AddJunkClient(std::uint64_t detail);
  void AddSilentClient(std::uint64_t detail);
  void AddLingeringClient();
  void CountLingeringDrops();
  // Pumps for `span` and keeps the run's own state: trace, expiring clients, the stopped agent.
  void Step(milliseconds span = kStepPause);
  void Tend();
  void DropClients();
  bool Settled();
  std::optional<TAgentFigures> Settle(const std::string& phase);
  TAgentFigures StableFigures();
  void SampleMemory();
  void SayProgress(int second);
  // Steps until `done` holds (looking every 50 ms) or `limit` passes; the last value of `done`.
  bool Await(const std::function<bool()>& done, milliseconds limit);
  void CheckEnd(const TAgentFigures& base, const TAgentFigures& end);
  void CheckCommands();
  void CheckMemory();
  void MeasureIdle();
  void ExitAgent();

  TChaosSettings settings_;
  fs::path dir_;
  TChaosResult result_;
  TTraceFollower trace_;
  std::string userPipe_;
  std::vector<std::unique_ptr<test::TScopedEnv>> env_;
  test::TFakeRunAsServer server_;
  std::unique_ptr<test::TTestProcess> agent_;
  std::list<TJunk> junk_;
  std::list<TSilent> silent_;
  std::vector<std::unique_ptr<test::TRawEnd>> lingering_;
  // True while the agent is suspended. continueAt_ has a meaning only during that time. Tend and
  // DropClients clear the flag.
  bool stopped_ = false;
  TClock::time_point continueAt_;
  // Set by Chaos. SampleMemory measures its seconds from here, so it must not be called before the
  // chaos phase begins.
  TClock::time_point chaosStart_;
  // Runs on from the warm-up into the chaos phase, so no alarm name is used twice in a run.
  int alarms_ = 0;
  // Numbers the "cmd-" markers alone. Warm-up, reaping and missing programs use their own
  // prefixes, so marker names cannot collide.
  int commands_ = 0;
  int reapOrders_ = 0;
  // The index of a program here is also the number in its file name and in its marker. Run
  // installs the listed paths after the chaos.
  std::vector<std::string> missingPrograms_;
};

// The settings are held as objects in env_ until the destructor clears it, so they cover the
// agent's whole life.
void TChaosRun::SetEnvironment() {
  const auto set = [&](const std::string& name, const std::string& value) {
    env_.push_back(std::make_unique<test::TScopedEnv>(name, value));
  };
  set("ZRV_TRACE", (dir_ / "trace.log").string());
  set("KESTRONE_LOG", (dir_ / "notifier.log").string());
  set("KESTRONE_MODE", "chaos");
  set("KESTRONE_CHAOS_SEED", std::to_string(settings_.seed));
  set("KESTRONE_CHAOS_DIR", (dir_ / "notifier").string());
  set("KESTRONE_HOLD_MS", "");
  set("ZRV_RUNAS_ACCOUNT", CurrentUserName());
  set("XDG_SESSION_ID", test::UniqueName("zrv-chaos-"));
}

bool TChaosRun::StartAgent() {
  NoCoreFiles();  // crashing notifiers write no core files
  agent_ = settings_.startAgent();
  if (!test::PumpUntil([&] { return server_.BothConnected(); }, kConnectLimit)) {
    Fail("the agent did not connect to the RunAs server");
    return false;
  }
  // Gives a second agent time to show up before the clients are counted. With two connected, the
  // orders and figures of this run could no longer be tied to one process.
  test::PumpFor(200ms);
  if (server_.RunAsClients() != 1 || server_.ControlClients() != 1) {
    Fail("disturbed: another agent connected to this run's RunAs server");
    return false;
  }
  return true;
}

// Numbers the alarm by the running counter, so each order can be recognised by its name. Details
// 0, 4, 8 and so on ask for the reminder.
void TChaosRun::SendAlarm(std::uint64_t detail) {
  const std::string name = "chaos-" + std::to_string(alarms_++);
  // Now and then the order asks for a reminder; details carry the name, as a real server's do.
  const std::string commandLine = detail % 4 == 0 ? "Kestrone.exe /remind" : "";
  server_.SendOrder(
      EncodeAlarmOrder(name, commandLine, std::vector<std::uint8_t>(name.begin(), name.end())));
  ++result_.counts["sent.alarm"];
  // The order has been handed to the server all the same. This count shows how many alarms were
  // sent with no client on the RunAs pipe.
  if (server_.RunAsClients() == 0) ++result_.counts["sent.alarm_while_disconnected"];
}

// The marker must be a name no other order uses, since Settled and CheckCommands match the number
// of marker files against the number of command launchers. Counting is left to Apply, which keeps
// warm-up and reaping orders out of "sent.command".
void TChaosRun::SendCommand(const std::string& marker) {
  const std::string line = Quote(settings_.binDir + "chaos_mark" + kExe) + " " +
                           Quote((dir_ / "markers" / marker).string());
  server_.SendOrder(EncodeCommandOrder(line));
}

void TChaosRun::SendMissing() {
  const std::string program =
      (dir_ / "missing" / ("mark-" + std::to_string(missingPrograms_.size()) + kExe)).string();
  missingPrograms_.push_back(program);
  // The list has just grown, hence the minus one: with two programs listed before, the program is
  // mark-2 and its marker missing-2.
  const std::string marker = "missing-" + std::to_string(missingPrograms_.size() - 1);
  server_.SendOrder(
      EncodeCommandOrder(Quote(program) + " " + Quote((dir_ / "markers" / marker).string())));
}

void TChaosRun::StopAgent(std::uint64_t detail) {
  if (stopped_) return;  // already stopped: the continue comes as planned
  if (!StopProcess(agent_->Id())) {
    Fail("the agent could not be stopped");
    return;
  }
  stopped_ = true;
  // A stop of 50 to 1000 ms: detail 2000 leaves 98 after the division, which makes 148 ms. Tend
  // continues the agent when the time has come.
  continueAt_ = TClock::now() + milliseconds(50 + detail % 951);
}

void TChaosRun::AddJunkClient(std::uint64_t detail) {
  auto client = std::make_unique<TPipeClient>();
  client->SetServerAccount(CurrentUserName());
  client->SetPipeName(userPipe_);
  client->OnPipeMessage = [](void*, std::uint32_t, TStream&) {};  // broadcasts: read, dropped
  // Counted but not a failure, because the agent may be stopped at this very moment and unable to
  // accept a client.
  if (!client->Connect(200)) {
    ++result_.counts["junk_client.not_connected"];
    return;
  }
  for (const auto& message : JunkMessages(detail)) {
    client->Write(message.data(), message.size());
    ++result_.counts["junk_client.messages"];
  }
  // Stays connected for 100 to 2000 ms after its messages. The warm-up's detail 3 becomes 0 when
  // shifted, which gives 100 ms.
  junk_.push_back({std::move(client), TClock::now() + milliseconds(100 + (detail >> 20) % 1901)});
}

void TChaosRun::AddSilentClient(std::uint64_t detail) {
  // Connects and never reads: every broadcast from now on queues up for it.
  std::unique_ptr<test::TRawEnd> end = test::RawConnect(userPipe_, 1000ms);
  if (!end) {
    ++result_.counts["silent_client.not_connected"];
    return;
  }
  // Stays for 200 to 3000 ms. The warm-up's detail 0 gives the shortest stay.
  silent_.push_back({std::move(end), TClock::now() + milliseconds(200 + detail % 2801)});
}

void TChaosRun::AddLingeringClient() {
  // Connects and never reads for the rest of the chaos: every broadcast queues up for it until
  // the agent drops it. At most settings_.maxLingeringClients at once, not replaced when dropped.
  if (static_cast<int>(lingering_.size()) >= settings_.maxLingeringClients) return;
  std::unique_ptr<test::TRawEnd> end = test::RawConnect(userPipe_, 1000ms);
  if (!end) {
    ++result_.counts["lingering_client.not_connected"];
    return;
  }
  ++result_.counts["lingering_client.connected"];
  lingering_.push_back(std::move(end));
}

// Once the chaos is over: which of the never-reading clients the agent has dropped (their end
// closes once what is buffered for them has been read and thrown away).
void TChaosRun::CountLingeringDrops() {
  for (const auto& end : lingering_) {
    const bool dropped = end->WaitClosed(200ms);
    ++result_.counts[dropped ? "lingering_client.dropped_by_agent" : "lingering_client.kept"];
  }
  lingering_.clear();
}

void TChaosRun::Apply(const TEvent& event) {
  ++result_.counts[std::string("event.") + KindName(event.kind)];
  switch (event.kind) {
    case TKind::Alarm:
      SendAlarm(event.detail);
      break;
    case TKind::Command:
      SendCommand("cmd-" + std::to_string(commands_++));
      ++result_.counts["sent.command"];
      break;
    case TKind::Missing:
      SendMissing();
      break;
    case TKind::DropRunAs:
      server_.RestartRunAs();
      break;
    case TKind::DropControl:
      server_.RestartControl();
      break;
    case TKind::RestartBoth:
      server_.Stop();
      Step(milliseconds(event.detail % 300));
      server_.Start();
      break;
    case TKind::StopAgent:
      StopAgent(event.detail);
      break;
    case TKind::JunkClient:
      AddJunkClient(event.detail);
      break;
    case TKind::SilentClient:
      AddSilentClient(event.detail);
      break;
    case TKind::LingeringClient:
      AddLingeringClient();
      break;
  }
}

void TChaosRun::Tend() {
  for (std::uint32_t id : trace_.Follow()) {
    // A launcher that is done restarts nothing: a marker its notifier left (one that ended but
    // counted as ready) must not make a later launcher of the same id look like a restart.
    std::error_code ignored;
    fs::remove(dir_ / "notifier" / std::to_string(id), ignored);
  }
  const TClock::time_point now = TClock::now();
  if (stopped_ && now >= continueAt_) {
    if (!ContinueProcess(agent_->Id())) Fail("the agent could not be continued");
    // Cleared even if continuing failed, so the failure is reported once and not again at each
    // step.
    stopped_ = false;
  }
  for (auto it = junk_.begin(); it != junk_.end();) {
    if (now < it->until) {
      ++it;
      continue;
    }
    it->client->Disconnect(true);
    it = junk_.erase(it);
  }
  silent_.remove_if([&](const TSilent& silent) { return now >= silent.until; });
}

// Once the chaos runs, waits belong here or in Await: a bare pump would leave a stopped agent
// suspended past its time, and clients connected past theirs.
void TChaosRun::Step(milliseconds span) {
  test::PumpFor(span);
  Tend();
}

void TChaosRun::DropClients() {
  if (stopped_) {
    ContinueProcess(agent_->Id());
    stopped_ = false;
  }
  for (TJunk& junk : junk_) junk.client->Disconnect(true);
  junk_.clear();
  silent_.clear();
  CountLingeringDrops();
}

void TChaosRun::WarmUp() {
  // Calm notifiers: every path the chaos takes once, so that lazily made resources are there
  // before the baseline.
  std::error_code ignored;
  std::ofstream(dir_ / "notifier" / "calm").put('\n');
  // The details are 0 to 5, so numbers 0 and 4 also take the path with the reminder.
  for (int i = 0; i < kWarmUpAlarms; ++i) {
    SendAlarm(static_cast<std::uint64_t>(i));
    Step(100ms);
  }
  for (int i = 0; i < kWarmUpCommands; ++i) SendCommand("warm-" + std::to_string(i));
  AddJunkClient(3);
  AddSilentClient(0);
  Step(300ms);
  server_.RestartRunAs();
  // The result is not looked at here: Settle, which Run calls next, also requires both connections
  // and reports a failure if they stay away.
  Await([&] { return server_.BothConnected(); }, kConnectLimit);
  SendAlarm(1);
  Step(500ms);
  DropClients();
}

// A condition that already holds returns without pumping. The deadline is looked at between steps,
// so a wait may overrun the limit by a step and by the time `done` itself takes.
bool TChaosRun::Await(const std::function<bool()>& done, milliseconds limit) {
  const TClock::time_point deadline = TClock::now() + limit;
  while (!done()) {
    if (TClock::now() >= deadline) return done();
    Step(50ms);
  }
  return true;
}

void TChaosRun::SampleMemory() {
  const TAgentFigures figures = Measure(agent_->Id());
  TMemorySample sample;
  sample.seconds = std::chrono::duration<double>(TClock::now() - chaosStart_).count();
  // -1 stands for a figure the platform does not provide. CheckMemory leaves such samples
  // unjudged.
  sample.memoryKiB = figures.memoryKiB.value_or(-1);
  sample.residentKiB = figures.residentKiB.value_or(-1);
  result_.memory.push_back(sample);
}

void TChaosRun::Chaos() {
  const std::vector<TEvent> events = MakeSchedule(settings_);
  char digest[32];
  std::snprintf(digest, sizeof digest, "%016" PRIx64, Digest(events));
  Say("seed " + std::to_string(settings_.seed) + ": " + std::to_string(events.size()) +
      " events over " + std::to_string(settings_.duration.count()) + " s, schedule " + digest);
  std::error_code ignored;
  // Ends the calm that WarmUp switched on by creating this file.
  fs::remove(dir_ / "notifier" / "calm", ignored);
  const TClock::time_point start = chaosStart_ = TClock::now();
  std::size_t next = 0;
  int second = 0;
  // Goes on until the last event is played and the full duration has passed, so a quiet tail still
  // gets its memory samples.
  while (next < events.size() || TClock::now() - start < settings_.duration) {
    const double elapsedMs =
        std::chrono::duration<double, std::milli>(TClock::now() - start).count();
    while (next < events.size() && events[next].atMs <= elapsedMs) Apply(events[next++]);
    // Moves on by one second per pass. If a long step ends at 3500 ms with `second` at 1, this
    // pass and the next take a sample each. Each sample carries its real time, so catching up does
    // not distort it.
    if (elapsedMs >= 1000.0 * (second + 1)) {
      ++second;
      // Must come before SayProgress, which reads the newest sample and would find an empty list
      // otherwise.
      SampleMemory();
      if (second % std::max(1, settings_.progressSeconds) == 0) SayProgress(second);
    }
    Step();
  }
  DropClients();
}

void TChaosRun::SayProgress(int second) {
  int faults = 0;
  for (const auto& [name, n] : result_.counts) {
    const bool order = name == "event.alarm" || name == "event.command";
    // What counts as a fault is any "event." entry other than plain alarms and commands, so
    // missing programs are included.
    faults += name.rfind("event.", 0) == 0 && !order ? n : 0;
  }
  Say(std::to_string(second) + " s: " + std::to_string(alarms_) + " alarms sent, " +
      std::to_string(trace_.Reached().size()) + " taken up, " + std::to_string(faults) +
      " faults, " + std::to_string(trace_.NotDone()) + " launchers running, memory " +
      std::to_string(result_.memory.back().memoryKiB) + " KiB");
}

bool TChaosRun::Settled() {
  // Reads the trace first, so the tests below work on fresh numbers. The cheap tests come before
  // the folder scan and the process measurement, because Await repeats this every 50 ms.
  Tend();
  if (!server_.BothConnected() || trace_.NotDone() != 0) return false;
  // Every command launcher that is done has run its program: one marker each.
  int commands = 0;
  // A launcher without an alarm name is one that runs a command.
  for (const TLauncher& launcher : trace_.Launchers()) commands += launcher.alarm.empty();
  long markers = 0;
  std::error_code error;
  for (fs::directory_iterator it(dir_ / "markers", error), end; !error && it != end;
       it.increment(error)) {
    ++markers;
  }
  if (markers != commands) return false;
  const TAgentFigures figures = Measure(agent_->Id());
  // A platform that gives no number of children passes this test, leaving the markers as the
  // evidence that the programs ran.
  return figures.children.value_or(0) == 0;
}

// Waits until every launcher is done and every program it started has ended, then sends one
// command order that reaps them all and waits for that too. nullopt (and a failure) when it does
// not settle within kSettleLimit.
std::optional<TAgentFigures> TChaosRun::Settle(const std::string& phase) {
  if (!Await([&] { return Settled(); }, kSettleLimit)) {
    Fail(phase + ": did not settle: " + std::to_string(trace_.NotDone()) + " launchers not done, " +
         Show(Measure(agent_->Id())));
    return std::nullopt;
  }
  // Taken before the reaping order goes out. With 10 launchers now, the wait below needs 11 in all
  // and 10 reaped. The reaping launcher itself stays unreaped, in the baseline as well as at the
  // end, so the two sets of figures are comparable.
  const int launchers = static_cast<int>(trace_.Launchers().size());
  SendCommand("reap-" + std::to_string(reapOrders_++));
  if (!Await(
          [&] {
            return Settled() && static_cast<int>(trace_.Launchers().size()) == launchers + 1 &&
                   trace_.Reaped() == launchers;
          },
          kSettleLimit)) {
    Fail(phase + ": the reaping order did not reap every launcher: " +
         std::to_string(trace_.Reaped()) + " of " + std::to_string(launchers));
    return std::nullopt;
  }
  return StableFigures();
}

// The figures once three readings 200 ms apart agree (threads that are ending get that long).
TAgentFigures TChaosRun::StableFigures() {
  TAgentFigures last = Measure(agent_->Id());
  int same = 0;
  const TClock::time_point deadline = TClock::now() + 10s;
  while (same < 3 && TClock::now() < deadline) {
    Step(200ms);
    const TAgentFigures now = Measure(agent_->Id());
    // Counts readings equal to the one before and starts again at 0 on a difference: thread counts
    // of 9, 8, 8, 8, 8 give 0, 1, 2, 3. Memory is left out because it may keep moving. After 10 s
    // the last reading is returned even if it never settled.
    same = now.threads == last.threads && now.descriptors == last.descriptors &&
                   now.children == last.children
               ? same + 1
               : 0;
    last = now;
  }
  return last;
}

void TChaosRun::CheckEnd(const TAgentFigures& base, const TAgentFigures& end) {
  const auto more = [&](const char* what, const std::optional<long>& b,
                        const std::optional<long>& e) {
    // Growth alone is a failure. Fewer than at the baseline is fine, and a figure absent on either
    // side is not compared.
    if (b && e && *e > *b) {
      Fail(std::string(what) + " left over: " + std::to_string(*e) + " after the run, " +
           std::to_string(*b) + " after the warm-up");
    }
  };
  more("threads", base.threads, end.threads);
  more("descriptors/handles", base.descriptors, end.descriptors);
  // Judged against zero and not against the baseline, since a settled agent has no children.
  if (end.children.value_or(0) != 0) {
    Fail(std::to_string(*end.children) + " children of the agent left over");
  }
}

// Compares programs that ran with launchers in the trace, not with orders sent, so an order the
// agent did not take up is no failure here. A launcher without a marker and a marker without a
// launcher both are.
void TChaosRun::CheckCommands() {
  int commandLaunchers = 0;
  for (const TLauncher& launcher : trace_.Launchers()) commandLaunchers += launcher.alarm.empty();
  int markers = 0;
  std::error_code error;
  for (fs::directory_iterator it(dir_ / "markers", error), end; !error && it != end;
       it.increment(error)) {
    ++markers;
    // One line in a marker stands for one run of the program, so 2 means that a command was
    // carried out twice.
    const long runs = LinesOf(it->path());
    if (runs != 1) {
      Fail("command " + it->path().filename().string() + " ran " + std::to_string(runs) + " times");
    }
    if (it->path().filename().string().rfind("missing-", 0) == 0) {
      ++result_.counts["commands.missing_ran_once_there"];
    }
  }
  result_.counts["commands.taken_up"] = commandLaunchers;
  result_.counts["commands.ran"] = markers;
  if (markers != commandLaunchers) {
    Fail(std::to_string(commandLaunchers) + " command launchers but " + std::to_string(markers) +
         " programs ran");
  }
}

void TChaosRun::CheckMemory() {
  if (result_.memory.size() < 2) return;
  // The reference is the sample a quarter of the way in, so growth before it is not judged. With
  // 61 samples that is index 15.
  const TMemorySample& quarter = result_.memory[(result_.memory.size() - 1) / 4];
  const TMemorySample& end = result_.memory.back();
  // Stored before the check can be skipped, so the summary shows both values even with checkMemory
  // off.
  result_.counts["memory.quarter_kib"] = static_cast<int>(quarter.memoryKiB);
  result_.counts["memory.end_kib"] = static_cast<int>(end.memoryKiB);
  if (!settings_.checkMemory || quarter.memoryKiB < 0 || end.memoryKiB < 0) return;
  // Relative growth plus a fixed allowance: 20000 KiB with a growth of 0.1 and a slack of 1024 KiB
  // allows 23024 KiB.
  const double bound = static_cast<double>(quarter.memoryKiB) * (1 + settings_.memoryGrowth) +
                       static_cast<double>(settings_.memorySlackKiB);
  if (static_cast<double>(end.memoryKiB) > bound) {
    Fail("memory grew: " + std::to_string(quarter.memoryKiB) + " KiB at " +
         std::to_string(static_cast<int>(quarter.seconds)) + " s, " +
         std::to_string(end.memoryKiB) + " KiB at the end (bound " +
         std::to_string(static_cast<long>(bound)) + ")");
  }
}

// Takes the difference of two readings of a running counter. Run calls it only after the end has
// settled, as launchers still at work would be counted as idle wake-ups. A negative limit records
// the number without judging it.
void TChaosRun::MeasureIdle() {
  const std::optional<double> before = Measure(agent_->Id()).wakeUps;
  Step(kQuietSpan);
  const std::optional<double> after = Measure(agent_->Id()).wakeUps;
  if (!before || !after) return;
  result_.idleWakeUps = *after - *before;
  if (settings_.idleWakeUps >= 0 && result_.idleWakeUps > settings_.idleWakeUps) {
    Fail("the idle agent woke " + std::to_string(static_cast<int>(result_.idleWakeUps)) +
         " times in a quiet second (at most " +
         std::to_string(static_cast<int>(settings_.idleWakeUps)) + ")");
  }
}

// Comes last in Run because the other checks measure the live process. The wait pumps, so that the
// server can go on working while the agent ends.
void TChaosRun::ExitAgent() {
  const TClock::time_point sent = TClock::now();
  server_.SendExit();
  test::PumpUntil([&] { return !agent_->Running(); }, kExitLimit);
  result_.exitMs = std::chrono::duration<double, std::milli>(TClock::now() - sent).count();
  result_.exitCode = agent_->WaitExit(0ms);
  // An agent still running has no exit code, and an empty optional differs from 0, so that case
  // fails here too.
  if (result_.exitCode != std::optional<int>(0)) {
    Fail("the exit order did not end the agent with exit code 0 (" +
         (result_.exitCode ? std::to_string(*result_.exitCode) : std::string("still running")) +
         ")");
  }
}

TChaosResult TChaosRun::Run() {
  Say("seed " + std::to_string(settings_.seed) +
      " (replay: ZRV_CHAOS_SEED=" + std::to_string(settings_.seed) + ")");
  if (!StartAgent()) return result_;
  WarmUp();
  const std::optional<TAgentFigures> base = Settle("warm-up");
  if (!base) return result_;
  result_.baseline = Show(*base);
  Say("baseline after warm-up: " + result_.baseline);
  Chaos();
  // The missing programs are still missing: whatever command launcher runs on retries them.
  Await([&] { return trace_.AlarmsNotDone() == 0; }, kSettleLimit);
  Step(2500ms);
  result_.counts["commands.still_retrying_at_chaos_end"] = trace_.CommandsNotDone();
  result_.counts["threads.at_chaos_end"] =
      static_cast<int>(Measure(agent_->Id()).threads.value_or(-1));
  if (trace_.CommandsNotDone() > static_cast<int>(missingPrograms_.size())) {
    Fail(std::to_string(trace_.CommandsNotDone()) + " command launchers still running, " +
         std::to_string(missingPrograms_.size()) + " programs missing");
  }
  for (const std::string& program : missingPrograms_) {
    if (!InstallProgram(settings_.binDir + "chaos_mark" + kExe, program)) {
      Fail("cannot install " + program);
    }
  }
  const std::optional<TAgentFigures> end = Settle("end");
  SampleMemory();
  if (end) {
    result_.final = Show(*end);
    Say("after the run: " + result_.final);
    CheckEnd(*base, *end);
    MeasureIdle();
  }
  CheckAlarms(trace_, ReadNotifierLog((dir_ / "notifier.log").string()), result_.failures,
              result_.counts);
  CheckCommands();
  CheckMemory();
  result_.counts["alarms.taken_up"] = static_cast<int>(trace_.Reached().size());
  result_.counts["readiness_kills"] = trace_.Kills();
  ExitAgent();
  return result_;
}

}  // namespace

std::string TChaosResult::Summary() const {
  std::ostringstream out;
  out << "seed " << seed << "\n";
  for (const auto& [name, value] : counts) out << "  " << name << " = " << value << "\n";
  out << "  memory (s: KiB private or resident / resident):";
  // Thins the list to at most 24 samples plus the last one. For 600 samples the stride is 25,
  // which prints indexes 0 to 575 and then 599.
  const std::size_t stride = std::max<std::size_t>(1, (memory.size() + 23) / 24);
  for (std::size_t i = 0; i < memory.size(); ++i) {
    if (i % stride != 0 && i + 1 != memory.size()) continue;
    const TMemorySample& sample = memory[i];
    out << " " << static_cast<int>(sample.seconds) << ":" << sample.memoryKiB << "/"
        << sample.residentKiB;
  }
  out << "\n  baseline: " << baseline << "\n  final: " << final << "\n";
  out << "  idle wake-ups in a quiet second: " << idleWakeUps << "\n";
  out << "  exit: code " << (exitCode ? std::to_string(*exitCode) : std::string("none"))
      << " after " << static_cast<int>(exitMs) << " ms\n";
  if (failures.empty()) out << "  every invariant held\n";
  for (const std::string& failure : failures) out << "  FAILED: " << failure << "\n";
  return out.str();
}

std::uint64_t SeedFromEnvironment() {
  const std::string text = test::GetEnv("ZRV_CHAOS_SEED");
  // Text that is not a number gives seed 0, and an empty value counts as not set.
  if (!text.empty()) return std::strtoull(text.c_str(), nullptr, 10);
  std::random_device device;
  // Keeps a fresh seed to twelve digits at most, short enough to type in for a replay.
  return (static_cast<std::uint64_t>(device()) << 32 | device()) % 1000000000000ull;
}

std::chrono::seconds DurationFromEnvironment(std::chrono::seconds fallback) {
  const std::string text = test::GetEnv("ZRV_CHAOS_SECONDS");
  if (text.empty()) return fallback;
  // Text that is not a number gives 0 seconds. The schedule is then empty and the chaos phase ends
  // at once, while the warm-up and the checks still run.
  return std::chrono::seconds(std::strtol(text.c_str(), nullptr, 10));
}

// The result is returned by value, so it outlives the run object, whose destructor ends the agent
// and removes the folder before the caller continues.
TChaosResult RunChaos(const TChaosSettings& settings) {
  TChaosRun run(settings);
  return run.Run();
}

}  // namespace zrv::chaos
