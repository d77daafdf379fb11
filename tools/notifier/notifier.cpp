// Kestrone.exe, the sample notifier: signals readiness, asks the agent's per-user pipe for its
// alarm by launcher id, prints the alarm it receives and exits 0.
//
// Switches: /launcher_id:<decimal> (required), /agentmode, /remind.
// Environment:
//   KESTRONE_LOG       a file that every output line is also appended to (one write per line)
//   KESTRONE_MODE      never-ready | late-ready | gated | exit | no-request | crash (unset: normal)
//   KESTRONE_DELAY_MS  late-ready: pause before readiness
//   KESTRONE_GATE      gated: readiness waits until this file exists; once ready, the notifier
//                      waits for <file>.end, prints "still running" and exits 0
//   KESTRONE_HOLD_MS   stay connected this long after the block arrived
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

#include "orders/records.h"
#include "platform/os/files.h"
#include "platform/os/sleep.h"
#include "platform/os/user.h"

namespace kestrone {
namespace {

constexpr std::string_view kLauncherIdSwitch = "/launcher_id:";
constexpr const char* kPipePrefix = "ZRV_AlarmTestIA_";
constexpr std::uint32_t kConnectForMs = 10000;
constexpr std::uint32_t kConnectPauseMs = 100;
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
  const std::string log = Env("KESTRONE_LOG");
  if (!log.empty()) zrv::os::AppendToFile(log, line);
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
  std::unique_ptr<TConnection> connection = ConnectWithRetries(kPipePrefix + zrv::os::UserName());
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
