// Kestrone.exe, the sample notifier: signals readiness, asks the agent's per-user pipe for its
// alarm by launcher id, prints the alarm it receives and exits 0.
//
// Switches: /launcher_id:<decimal> (required), /agentmode, /remind.
// Environment:
//   KESTRONE_LOG       a file that every output line is also appended to (one write per line)
//   KESTRONE_MODE      never-ready | late-ready | gated | exit | no-request | crash | chaos
//                      (unset: normal)
//   KESTRONE_DELAY_MS  late-ready: pause before readiness
//   KESTRONE_GATE      gated: readiness waits until this file exists; once ready, the notifier
//                      waits for <file>.end, prints "still running" and exits 0
//   KESTRONE_HOLD_MS   stay connected this long after the block arrived
//   KESTRONE_CHAOS_SEED, KESTRONE_CHAOS_DIR   chaos: see PlanChaos below
// Exit codes: 0 alarm received (or a test mode's normal end), 2 failure, 3 "exit" mode,
// 4 the lifetime bound passed.
#include "tools/notifier/notifier.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orders/pipe_names.h"
#include "orders/records.h"
#include "platform/os/files.h"
#include "platform/os/sleep.h"
#include "platform/os/user.h"

namespace kestrone {
namespace {

constexpr std::string_view kLauncherIdSwitch = "/launcher_id:";
constexpr std::uint32_t kConnectForMs = 10000;
constexpr std::uint32_t kConnectPauseMs = 100;
constexpr std::chrono::milliseconds kLogLockPatience{1000};
// No block by then: the request came too early. The agent registers a block only once its
// launcher has seen us ready, at the end of its 50 ms pause after the start; our first request,
// sent the moment we are ready, usually comes before that and is dropped.
constexpr std::uint32_t kAskAgainMs = 50;
constexpr std::uint32_t kTestModeSleepMs = 120000;
constexpr std::uint32_t kGatePollMs = 10;
// No notifier outlives this, whatever its mode: tests must never leave one behind for long.
constexpr auto kLifetime = std::chrono::milliseconds(150000);
constexpr int kExitFailure = 2;
constexpr int kExitModeExit = 3;
constexpr int kExitLifetime = 4;

struct TOptions {
  std::string args;  // every argument after the program, joined by blanks
  bool hasId = false;
  std::uint32_t launcherId = 0;
  bool agentMode = false;
  bool remind = false;
};

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::uint32_t EnvMs(const char* name) {
  return static_cast<std::uint32_t>(std::strtoul(Env(name).c_str(), nullptr, 10));
}

void Output(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  // The log is shared by every notifier of a run and only diagnostic: a line waits up to a second
  // for its turn (Windows) rather than be lost while many notifiers write at once.
  const std::string log = Env("KESTRONE_LOG");
  if (!log.empty()) zrv::os::AppendToFile(log, line, kLogLockPatience);
}

TOptions ParseOptions(int argc, char** argv) {
  TOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!options.args.empty()) options.args += ' ';
    options.args += arg;
    if (arg.starts_with(kLauncherIdSwitch)) {
      const std::string digits(arg.substr(kLauncherIdSwitch.size()));
      char* end = nullptr;
      const unsigned long long value = std::strtoull(digits.c_str(), &end, 10);
      options.hasId = !digits.empty() && *end == '\0' && value <= UINT32_MAX;
      options.launcherId = static_cast<std::uint32_t>(value);
    } else if (arg == "/agentmode") {
      options.agentMode = true;
    } else if (arg == "/remind") {
      options.remind = true;
    }
  }
  return options;
}

std::unique_ptr<TConnection> ConnectWithRetries(const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectForMs);
  for (;;) {
    std::string error;
    bool retry = false;
    std::unique_ptr<TConnection> connection = Connect(name, error, retry);
    if (connection != nullptr) return connection;
    if (!retry || std::chrono::steady_clock::now() >= deadline) {
      std::string text = "failed: cannot connect to ";
      text += name;
      text += ": ";
      text += error;
      Output(text);
      return nullptr;
    }
    zrv::os::SleepMs(kConnectPauseMs);
  }
}

// Asks for the alarm of our launcher id and prints it.
int AskForAlarm(const TOptions& options) {
  std::unique_ptr<TConnection> connection =
      ConnectWithRetries(zrv::AlarmTestPipeName(zrv::os::UserName()));
  if (connection == nullptr) return kExitFailure;
  const std::vector<std::uint8_t> request = zrv::EncodeAlarmRequest(options.launcherId);
  // The agent registers our alarm only after it has seen us ready, and drops a request that comes
  // before: ask again until the block arrives (a repeated request finds nothing once served).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectForMs);
  bool ask = true;
  for (;;) {
    if (ask && !connection->Send(request.data(), request.size())) {
      Output("failed: cannot send the request");
      return kExitFailure;
    }
    ask = !connection->WaitReadable(kAskAgainMs);
    if (ask) {
      if (std::chrono::steady_clock::now() >= deadline) {
        Output("failed: no alarm came");
        return kExitFailure;
      }
      continue;
    }
    std::vector<std::uint8_t> message;
    bool cut = false;
    if (!connection->Receive(message, cut)) {
      Output("failed: the connection ended before the alarm came");
      return kExitFailure;
    }
    zrv::TAlarmBlock block;
    if (cut || !zrv::DecodeAlarmBlock(message.data(), message.size(), block)) continue;
    if (zrv::LauncherIdOf(block) != options.launcherId) continue;  // another notifier's alarm
    Output("alarm \"" + zrv::AlarmNameText(block) + "\" for launcher " +
           std::to_string(options.launcherId) + " agentmode=" + (options.agentMode ? "1" : "0") +
           " remind=" + (options.remind ? "1" : "0"));
    zrv::os::SleepMs(EnvMs("KESTRONE_HOLD_MS"));
    return 0;
  }
}

// KESTRONE_MODE=chaos: each start picks one behaviour from KESTRONE_CHAOS_SEED and its launcher
// id, and logs it as "chaos <id> first <behaviour> <ms>", so that whoever reads the log can tell
// afterwards what every start did. KESTRONE_CHAOS_DIR holds one marker file per launcher id whose
// notifier has started but not yet become ready: a start that finds its marker is the agent's
// restart after a failed readiness wait and behaves normally ("chaos <id> restart"), so every
// order earns at most one restart. A start that will become ready removes its marker first (a
// later launcher may get the same id). While the file "calm" exists in that directory every start
// that is not a restart behaves normally ("chaos <id> calm").
struct TChaosPlan {
  std::string behaviour =
      "normal";          // normal | late-ready | exit | never-ready | crash-after-asking
  std::uint32_t ms = 0;  // late-ready: pause before readiness; crash-after-asking: asking time
};

std::uint64_t Mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

TChaosPlan PickChaos(std::uint32_t launcherId) {
  const std::uint64_t seed = std::strtoull(Env("KESTRONE_CHAOS_SEED").c_str(), nullptr, 10);
  const std::uint64_t hash = Mix(seed ^ Mix(launcherId));
  const unsigned pick = static_cast<unsigned>(hash % 100);
  const auto span = [&](std::uint32_t most) {
    return static_cast<std::uint32_t>((hash >> 32) % (most + 1));
  };
  if (pick < 55) return {"normal", 0};
  if (pick < 70) return {"late-ready", span(400)};
  if (pick < 82) return {"exit", 0};
  if (pick < 85) return {"never-ready", 0};
  return {"crash-after-asking", span(300)};
}

TChaosPlan PlanChaos(std::uint32_t launcherId) {
  const std::filesystem::path dir = Env("KESTRONE_CHAOS_DIR");
  const std::string id = std::to_string(launcherId);
  const std::filesystem::path marker = dir / id;
  std::error_code error;
  // A restart first: a start before the calm whose restart comes after it is still that order's
  // restart, not a start of its own.
  if (std::filesystem::exists(marker, error)) {
    Output("chaos " + id + " restart");
    return TChaosPlan();
  }
  if (std::filesystem::exists(dir / "calm", error)) {
    Output("chaos " + id + " calm");
    return TChaosPlan();
  }
  zrv::os::AppendToFile(marker.string(), "");
  TChaosPlan plan = PickChaos(launcherId);
  Output("chaos " + id + " first " + plan.behaviour + " " + std::to_string(plan.ms));
  return plan;
}

void RemoveChaosMarker(std::uint32_t launcherId) {
  std::error_code error;
  std::filesystem::remove(
      std::filesystem::path(Env("KESTRONE_CHAOS_DIR")) / std::to_string(launcherId), error);
}

// Asks for the alarm for `ms`, every 50 ms, and crashes without reading any reply.
int AskThenCrash(const TOptions& options, std::uint32_t ms) {
  std::unique_ptr<TConnection> connection =
      ConnectWithRetries(zrv::AlarmTestPipeName(zrv::os::UserName()));
  if (connection == nullptr) return kExitFailure;
  const std::vector<std::uint8_t> request = zrv::EncodeAlarmRequest(options.launcherId);
  for (std::uint32_t asked = 0;; asked += kAskAgainMs) {
    connection->Send(request.data(), request.size());
    if (asked >= ms) break;
    zrv::os::SleepMs(kAskAgainMs);
  }
  Output("chaos " + std::to_string(options.launcherId) + " crashing");
  Crash();
}

int RunChaos(const TOptions& options) {
  const TChaosPlan plan = PlanChaos(options.launcherId);
  if (plan.behaviour == "exit") return kExitModeExit;
  if (plan.behaviour == "never-ready") {
    zrv::os::SleepMs(kTestModeSleepMs);
    return 0;
  }
  if (plan.behaviour == "late-ready") zrv::os::SleepMs(plan.ms);
  RemoveChaosMarker(options.launcherId);
  return RunReady([&] {
    Output("ready");
    if (plan.behaviour == "crash-after-asking") return AskThenCrash(options, plan.ms);
    return AskForAlarm(options);
  });
}

// Waits until the file `path` exists (at most the lifetime bound).
void WaitForFile(const std::string& path) {
  while (!std::filesystem::exists(path)) zrv::os::SleepMs(kGatePollMs);
}

int AfterReady(const TOptions& options, const std::string& mode) {
  Output("ready");
  if (mode == "gated") {
    WaitForFile(Env("KESTRONE_GATE") + ".end");
    Output("still running");
    return 0;
  }
  if (mode == "crash") {
    zrv::os::SleepMs(300);  // lets the readiness be seen before the crash
    Crash();
  }
  if (mode == "no-request") {
    zrv::os::SleepMs(kTestModeSleepMs);
    return 0;
  }
  return AskForAlarm(options);
}

int Run(int argc, char** argv) {
  const TOptions options = ParseOptions(argc, argv);
  Output("started " + options.args);
  const std::string mode = Env("KESTRONE_MODE");
  if (mode == "exit") return kExitModeExit;
  if (mode == "never-ready") {
    zrv::os::SleepMs(kTestModeSleepMs);
    return 0;
  }
  if (!options.hasId) {
    Output("failed: no valid /launcher_id:<decimal> switch");
    return kExitFailure;
  }
  if (mode == "chaos") return RunChaos(options);
  if (mode == "late-ready") zrv::os::SleepMs(EnvMs("KESTRONE_DELAY_MS"));
  if (mode == "gated") WaitForFile(Env("KESTRONE_GATE"));
  return RunReady([&] { return AfterReady(options, mode); });
}

// Ends the process when it outlives kLifetime; stops early when the program ends first.
class TLifetimeBound {
 public:
  TLifetimeBound()
      : thread_([this] {
          std::unique_lock lock(mutex_);
          if (!changed_.wait_for(lock, kLifetime, [this] { return done_; })) {
            Output("failed: lifetime bound passed");
            std::_Exit(kExitLifetime);
          }
        }) {}
  ~TLifetimeBound() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace
}  // namespace kestrone

int main(int argc, char** argv) {
  int code;
  {
    kestrone::TLifetimeBound bound;
    code = kestrone::Run(argc, argv);
  }
  return code;
}
