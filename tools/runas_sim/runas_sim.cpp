// runas_sim: a stand-in for the product's RunAs server on this machine. It serves "ZRV_RunAs" and
// "ZRV_AgentControl" to the agents of every account (Linux: in $ZRV_RUNAS_DIR, default /run/zrv),
// shows the identity message and the account of each agent that connects, and sends the orders
// its command line asks for. The orders are built with orders/records.h, the agent's own record
// header, so the two cannot drift apart.
//
// Threads: everything here runs on the main thread; the two TPipeServer components run their own
// workers and deliver through the application's message processing.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orders/pipe_names.h"
#include "orders/records.h"
#include "platform/app/app.h"
#include "platform/pipes/pipes.h"
#include "tools/runas_sim/name_probe.h"

namespace runas_sim {
namespace {

using Clock = std::chrono::steady_clock;
using zrv::kAgentControlPipe;
using zrv::kRunAsPipe;

constexpr char kProgram[] = "runas_sim";
constexpr char kRemindSwitch[] = " /remind";
constexpr std::uint32_t kDefaultWaitMs = 10000;
constexpr std::uint32_t kDefaultHoldMs = 1000;
constexpr std::uint32_t kDeactivateWaitMs = 2000;
constexpr auto kPumpPause = std::chrono::milliseconds(10);
constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr char kUsage[] =
    R"(Usage: runas_sim [OPTION]...
Serve the RunAs server's pipes "ZRV_RunAs" and "ZRV_AgentControl" on this machine to the agents
of every account, show the identity message and the account of each agent that connects, and
send the orders given below to the connected agents. With no order, serve until interrupted.

Orders:
  --alarm NAME      send an alarm order for the alarm NAME: the agent starts Kestrone.exe
  --remind          with --alarm: put " /remind" in the order's command line
  --details FILE    with --alarm: the alarm's details are the first 2052 bytes of FILE
  --command LINE    send a command order: the agent runs LINE as its user
  --exit            send the exit order (after the launch order, if any) and wait until
                      the agents have left

Timing:
  --wait-ms MS      how long to wait for an agent to connect, and for it to leave after
                      --exit (default 10000)
  --hold-ms MS      how long to go on serving after a launch order, so that it goes out
                      before the pipes close (default 1000)

      --help        display this help and exit

An agent talks only to a server of the account named in its ZRV_RUNAS_ACCOUNT (default root on
Linux, SYSTEM on Windows): run the simulator as that account, or start the agent with the variable
set to the account that runs the simulator.

Linux: the pipes are the sockets ZRV_RUNAS_DIR/ZRV_RunAs and ZRV_RUNAS_DIR/ZRV_AgentControl
(ZRV_RUNAS_DIR, an absolute path, defaults to /run/zrv; the simulator creates it, mode 0755,
when it is missing).
An agent connects only when that directory and each of its parents are owned by root or by the
server's account and writable by nobody else.

Exit status:
  0  the orders were sent (and the agents left after --exit)
  1  ZRV_RUNAS_DIR is not an absolute path, a pipe name is taken by another server, no
       agent connected in time, an agent did not
       leave after the exit order, or the details file cannot be read
  2  wrong usage
)";

struct TOptions {
  std::optional<std::string> alarm;
  bool remind = false;
  std::optional<std::string> detailsPath;
  std::optional<std::string> command;
  bool exit = false;
  std::uint32_t waitMs = kDefaultWaitMs;
  std::uint32_t holdMs = kDefaultHoldMs;
  bool help = false;

  bool HasLaunchOrder() const { return alarm.has_value() || command.has_value(); }
};

void Print(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int Fail(int code, const std::string& message) {
  const std::string text = std::string(kProgram) + ": " + message + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return code;
}

int UsageError(const std::string& message) {
  return Fail(kExitUsage, message + " (try '" + kProgram + " --help')");
}

bool ParseMs(const std::string& text, std::uint32_t& ms) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  ms = static_cast<std::uint32_t>(std::stoul(text));
  return true;
}

// Reads the command line into `options`; on a mistake, `error` says what is wrong.
bool ParseOptions(int argc, char** argv, TOptions& options, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::optional<std::string> inlineValue;
    if (const std::size_t equals = arg.find('='); arg.starts_with("--") && equals != arg.npos) {
      inlineValue = arg.substr(equals + 1);
      arg.resize(equals);
    }
    auto value = [&](std::string& out) {
      if (inlineValue) {
        out = *inlineValue;
        return true;
      }
      if (i + 1 >= argc) {
        error = "option '" + arg + "' needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    auto flag = [&](bool& out) {
      if (inlineValue) {
        error = "option '" + arg + "' takes no value";
        return false;
      }
      out = true;
      return true;
    };
    std::string text;
    if (arg == "--help") {
      if (!flag(options.help)) return false;
    } else if (arg == "--remind") {
      if (!flag(options.remind)) return false;
    } else if (arg == "--exit") {
      if (!flag(options.exit)) return false;
    } else if (arg == "--alarm") {
      if (!value(text)) return false;
      options.alarm = text;
    } else if (arg == "--details") {
      if (!value(text)) return false;
      options.detailsPath = text;
    } else if (arg == "--command") {
      if (!value(text)) return false;
      options.command = text;
    } else if (arg == "--wait-ms" || arg == "--hold-ms") {
      if (!value(text)) return false;
      if (!ParseMs(text, arg == "--wait-ms" ? options.waitMs : options.holdMs)) {
        error = "option '";
        error += arg;
        error += "' needs a number of milliseconds, not '";
        error += text;
        error += "'";
        return false;
      }
    } else {
      error = "unknown argument '" + arg + "'";
      return false;
    }
  }
  if (options.alarm && options.command) {
    error = "--alarm and --command cannot be combined: one launch order per run";
  } else if (!options.alarm && (options.remind || options.detailsPath)) {
    error = std::string(options.remind ? "--remind" : "--details") + " needs --alarm";
  }
  return error.empty();
}

bool ReadFile(const std::string& path, std::vector<std::uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The two pipes of the RunAs server. Owner: Run, on the main thread; the servers deactivate when
// it goes.
class TSimServer {
 public:
  TSimServer() : runAs_(Timings()), control_(Timings()) {
    runAs_.SetPipeName(kRunAsPipe);
    runAs_.SetPlace(zrv::TPipePlace::Server);
    runAs_.SetAdmission(zrv::TPipeAdmission::AnyAccount);
    runAs_.OnPipeMessage = [this](void*, std::uint32_t pipe, zrv::TStream& stream) {
      // Everything an agent sends on this pipe is its identity message; its account is what the
      // system says of the connection, whatever the agent claims.
      const std::vector<std::uint8_t>& bytes = stream.Bytes();
      Print("agent connected: " + std::string(bytes.begin(), bytes.end()));
      const std::string account = runAs_.ClientAccount(pipe);
      Print("agent account: " + (account.empty() ? std::string("unknown account") : account));
      ++identities_;
    };
    control_.SetPipeName(kAgentControlPipe);
    control_.SetPlace(zrv::TPipePlace::Server);
    control_.SetAdmission(zrv::TPipeAdmission::AnyAccount);
  }
  ~TSimServer() {
    runAs_.SetActive(false);
    control_.SetActive(false);
  }
  TSimServer(const TSimServer&) = delete;
  TSimServer& operator=(const TSimServer&) = delete;

  void Activate() {
    runAs_.SetActive(true);
    control_.SetActive(true);
  }

  // Serves until `done` holds, the deadline passes or the program is asked to quit; returns the
  // last value of `done`.
  bool ServeUntil(const std::function<bool()>& done,
                  std::optional<Clock::time_point> deadline) ZRV_REQUIRES_MAIN_THREAD {
    zrv::TApplication& app = zrv::Application();
    for (;;) {
      app.ProcessMessages();
      NoteDepartures();
      if (done()) return true;
      if (app.Terminated() || (deadline && Clock::now() >= *deadline)) return false;
      app.WaitForRequest(kPumpPause);
    }
  }

  int Identities() const { return identities_; }
  int Agents() const { return runAs_.ClientCount(); }
  int ControlClients() const { return control_.ClientCount(); }

  void SendOrder(const std::vector<std::uint8_t>& order) {
    runAs_.Broadcast(order.data(), order.size());
  }
  void SendExit() {
    const std::uint8_t exitOrder[1] = {0};
    control_.Broadcast(exitOrder, sizeof exitOrder);
  }

 private:
  static zrv::TPipeTimings Timings() {
    zrv::TPipeTimings timings;
    timings.deactivateWaitMs = kDeactivateWaitMs;
    return timings;
  }

  void NoteDepartures() {
    const int agents = runAs_.ClientCount();
    for (int i = agents; i < agents_; ++i) Print("agent disconnected");
    agents_ = agents;
  }

  zrv::TPipeServer runAs_;
  zrv::TPipeServer control_;
  int identities_ = 0;
  int agents_ = 0;
};

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Checks both names before serving: a server cannot be told that its name is taken.
int CheckNamesFree() {
  for (const char* name : {kRunAsPipe, kAgentControlPipe}) {
    switch (ProbePipeName(name)) {
      case TNameState::Taken:
        return Fail(kExitFailed, "pipe name " + Quoted(name) +
                                     " is already taken: another RunAs server is serving it");
      case TNameState::Unknown:
        return Fail(kExitFailed, "cannot find out whether pipe name " + Quoted(name) + " is free");
      case TNameState::Free:
        break;
    }
  }
  return kExitDone;
}

struct TLaunchOrder {
  std::vector<std::uint8_t> bytes;
  std::string description;
};

bool BuildLaunchOrder(const TOptions& options, TLaunchOrder& order, std::string& error) {
  if (options.command) {
    order.bytes = zrv::EncodeCommandOrder(*options.command);
    order.description = "command order " + Quoted(*options.command);
    return true;
  }
  std::vector<std::uint8_t> details;
  if (options.detailsPath && !ReadFile(*options.detailsPath, details)) {
    error = "cannot read the details file " + Quoted(*options.detailsPath);
    return false;
  }
  const std::string commandLine = options.remind ? kRemindSwitch : "";
  order.bytes = zrv::EncodeAlarmOrder(*options.alarm, commandLine, details);
  order.description =
      "alarm order " + Quoted(*options.alarm) + " with command line " + Quoted(commandLine);
  return true;
}

int Run(int argc, char** argv) {
  TOptions options;
  std::string error;
  if (!ParseOptions(argc, argv, options, error)) return UsageError(error);
  if (options.help) {
    std::fwrite(kUsage, 1, sizeof kUsage - 1, stdout);
    return kExitDone;
  }
  TLaunchOrder order;
  if (options.HasLaunchOrder() && !BuildLaunchOrder(options, order, error)) {
    return Fail(kExitFailed, error);
  }

  zrv::TApplication& app = zrv::Application();
  app.Initialize();  // from here on, this thread is the main thread
  ZRV_ASSERT_MAIN_THREAD();
  app.SetTitle("RunAs server simulator");
  if (const std::string problem = PlaceProblem(); !problem.empty()) {
    return Fail(kExitFailed, problem);
  }
  if (const int code = CheckNamesFree(); code != kExitDone) return code;
  TSimServer server;
  server.Activate();
  Print("serving " + Quoted(kRunAsPipe) + " and " + Quoted(kAgentControlPipe));

  if (!options.HasLaunchOrder() && !options.exit) {
    server.ServeUntil([] { return false; }, std::nullopt);  // until interrupted
    return kExitDone;
  }
  const auto connectDeadline = Clock::now() + std::chrono::milliseconds(options.waitMs);
  const bool agentReady = server.ServeUntil(
      [&] { return server.Identities() > 0 && (!options.exit || server.ControlClients() > 0); },
      connectDeadline);
  if (!agentReady) {
    if (app.Terminated()) return Fail(kExitFailed, "interrupted");
    return Fail(kExitFailed, "no agent connected within " + std::to_string(options.waitMs) + " ms");
  }

  if (options.HasLaunchOrder()) {
    server.SendOrder(order.bytes);
    Print("sent " + order.description);
    server.ServeUntil([] { return false; },
                      Clock::now() + std::chrono::milliseconds(options.holdMs));
  }
  if (options.exit) {
    server.SendExit();
    Print("sent exit order");
    const bool left =
        server.ServeUntil([&] { return server.Agents() == 0 && server.ControlClients() == 0; },
                          Clock::now() + std::chrono::milliseconds(options.waitMs));
    if (!left) {
      return Fail(kExitFailed, "the agent did not leave within " + std::to_string(options.waitMs) +
                                   " ms of the exit order");
    }
  }
  return kExitDone;
}

}  // namespace
}  // namespace runas_sim

int main(int argc, char** argv) { return runas_sim::Run(argc, argv); }
