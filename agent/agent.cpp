#include "agent/agent.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "common/ZRVCommon.h"
#include "launch/launcher.h"
#include "orders/trace.h"
#include "platform/app/app.h"
#include "platform/app/exception.h"
#include "platform/app/main_thread.h"
#include "platform/os/instance_guard.h"
#include "platform/os/service.h"

namespace zrv::agent {

namespace {

// Zero-filled before each use; the user name goes in as NUL-terminated text.
std::vector<char>& IdentityBuffer() {
  static std::vector<char> buffer(kIdentityBufferSize, 0);
  return buffer;
}

void SendIdentity(TPipeClient& client) {
  std::vector<char>& buffer = IdentityBuffer();
  std::fill(buffer.begin(), buffer.end(), 0);
  std::string name = CurrentUserName();
  const std::size_t length = std::min(name.size(), buffer.size() - 1);
  std::memcpy(buffer.data(), name.data(), length);
  client.Write(buffer.data(), length);
}

// The guard of nested entry N3 (docs/architecture.md, "Where handlers run nested").
// Frees the hub: channels first, then its own clean-up. DM is cleared first, so a session end
// met while the hub is being freed (its server's deactivation processes messages) cannot free it
// a second time.
void FreeDM() {
  TDM* dm = DM;
  DM = nullptr;
  delete dm;
}

[[noreturn]] void EndAfterUncaught(const std::exception& e) {
  Application().ShowException(e);
  FreeDM();
  TApplication::ExitNow(1);
}

// A channel's state in the status line: "connected"; "refused (server runs as nobody, not
// root)" for a server of another account; otherwise "disconnected", with the reason the last
// attempt failed when there was one ("disconnected (no server)").
std::string ChannelState(const TPipeClient& client) {
  if (client.Connected()) return "connected";
  const TFailure& failure = client.LastFailure();
  const std::string& detail = failure.detail;
  switch (failure.kind) {
    case TFailureKind::None:
      return "disconnected";
    case TFailureKind::NoServer:
      return "disconnected (no server)";
    case TFailureKind::Busy:
      return "disconnected (server busy)";
    case TFailureKind::Refused:
      return "refused (" + detail + ")";
    case TFailureKind::NameTooLong:
      return "disconnected (name too long)";
    case TFailureKind::OutOfResources:
      return "disconnected (out of resources" + (detail.empty() ? "" : ": " + detail) + ")";
    case TFailureKind::InvalidArgument:  // kinds no pipe reports
    case TFailureKind::AlreadyExists:
    case TFailureKind::Other:
      break;
  }
  return "disconnected (" + (detail.empty() ? std::string("failed") : detail) + ")";
}

// The per-user pipe's state in the status line: "serving" (with where, and why there, when it is
// not where the platform puts it first); "held by another (...)" while another process serves the
// name (which one, as far as the system tells); "cannot be served (why)" otherwise.
std::string ServerState(const TPipeServer& server) ZRV_REQUIRES_MAIN_THREAD {
  if (!server.Active()) return "inactive";
  const TFailure failure = server.ListenFailure();
  const TPipeAddress& address = server.Address();
  switch (failure.kind) {
    case TFailureKind::None:
      if (address.note.empty()) return "serving";
      return "serving at " + address.path + " (" + address.note + ")";
    case TFailureKind::Busy:
      return "held by another (" + (failure.detail.empty() ? "busy" : failure.detail) + ")";
    default:
      break;
  }
  const std::string why = failure.detail.empty() ? "failed" : failure.detail;
  return "cannot be served (" + why + (address.note.empty() ? "" : "; " + address.note) + ")";
}

// The line a service manager shows: both channels (with the reason of one that is down), the
// per-user pipe's state, the launchers still running and, while one of them cannot start the
// notifier at all, the reason ("notifier cannot start: Kestrone.exe: No such file or
// directory"); traces never carry it.
std::string ChannelStatus(TDM& dm) ZRV_REQUIRES_MAIN_THREAD {
  const TDM::TLauncherStatus launchers = dm.LauncherStatus();
  const std::string& startFailure = launchers.notifierStartFailure;
  return "RunAs: " + ChannelState(*dm.RunAsClient) +
         ", AgentControl: " + ChannelState(*dm.AgentControlClient) +
         ", AlarmTestPipeIA: " + ServerState(*dm.AlarmTestPipeIA) +
         ", launchers: " + std::to_string(launchers.running) +
         (startFailure.empty() ? "" : ", notifier cannot start: " + startFailure);
}

// Sends the status line when it differs from the last one sent.
void ReportStatus(TDM& dm, std::string& lastStatus) ZRV_REQUIRES_MAIN_THREAD {
  std::string status = ChannelStatus(dm);
  if (status == lastStatus) return;
  lastStatus = status;
  os::ServiceStatus(status);
}

using TClock = std::chrono::steady_clock;

// When the channels that are down may try to connect again: one attempt per channel per pass
// pause at most, however often the main thread wakes for work in between. Both channels share
// one schedule, so one wake-up serves both attempts.
struct TAttemptPace {
  TClock::time_point next{};
};

// Reconnects whichever client channel is down; the identity goes out after each RunAs connect.
void ConnectWhatIsDown(TDM& dm, unsigned connectWaitMs) ZRV_REQUIRES_MAIN_THREAD {
  if (!dm.RunAsClient->Connected() && dm.RunAsClient->Connect(connectWaitMs)) {
    SendIdentity(*dm.RunAsClient);
    Trace("Connected to RunAs Server (");
  }
  if (!dm.AgentControlClient->Connected()) dm.AgentControlClient->Connect(connectWaitMs);
}

bool AnyChannelDown(const TDM& dm) ZRV_REQUIRES_MAIN_THREAD {
  return !dm.RunAsClient->Connected() || !dm.AgentControlClient->Connected();
}

// One pass of the loop: when attempts are due, what is down is reconnected; then the main
// thread's messages are processed.
void KeepChannelsUpPaced(TDM& dm, TAttemptPace& pace) ZRV_REQUIRES_MAIN_THREAD {
  const TClock::time_point now = TClock::now();
  if (AnyChannelDown(dm) && now >= pace.next) {
    pace.next = now + std::chrono::milliseconds(kPassPauseMs);
    ConnectWhatIsDown(dm, kConnectWaitMs);
  }
  Application().ProcessMessages();
}

// How long the loop may sleep: until the next attempts are due while a channel is down, or,
// with both channels up, until work arrives (a dropped connection is work: its end is posted).
std::optional<std::chrono::milliseconds> TimeToNextAttempt(const TDM& dm, const TAttemptPace& pace)
    ZRV_REQUIRES_MAIN_THREAD {
  if (!AnyChannelDown(dm)) return std::nullopt;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(pace.next - TClock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

void Shutdown(std::unique_ptr<os::TInstanceGuard>& instanceMarker) ZRV_REQUIRES_MAIN_THREAD {
  instanceMarker.reset();
  if (DM->RunAsClient) DM->RunAsClient->Disconnect(false);
  if (DM->AlarmTestPipeIA) DM->AlarmTestPipeIA->SetActive(false);
  if (DM->AgentControlClient) DM->AgentControlClient->Disconnect(false);
  FreeDM();
}

// `instanceMarker` belongs to the caller, so that an error escaping here leaves the guard held
// while the error report is shown (DM still serves orders then) and until the process ends.
[[noreturn]] void RunUnguarded(std::string (*perUserPipeUser)(),
                               std::unique_ptr<os::TInstanceGuard>& instanceMarker) {
  TApplication& app = Application();
  app.Initialize();  // from here on, this thread is the main thread
  ZRV_ASSERT_MAIN_THREAD();
  app.SetTitle(kApplicationTitle);
  DM = new TDM();
  app.SetShowMainForm(false);
  app.Run();
  app.SetOnException([](const std::exception& e) {
    if (DM != nullptr) DM->ApplicationException(e);
  });
  app.SetOnSessionEnd([] { FreeDM(); });

  // The guard fails only when another agent of ours holds it (AlreadyExists).
  TResult<std::unique_ptr<os::TInstanceGuard>> guard = os::TInstanceGuard::Create(kInstanceName);
  if (!guard) {
    Trace("We are the 2nd instance. Exiting. + (");
    // A service manager that waits for readiness counts an end before it as a failed start (and
    // may start us again, and again): this end is a clean one.
    os::ServiceLeaving("another agent serves this session");
    TApplication::ExitNow(0);
  }
  instanceMarker = std::move(guard).Value();
  ConfigureChannels(*DM, perUserPipeUser());

  os::ServiceReady();
  std::string lastStatus;
  TAttemptPace pace;
  while (!app.Terminated()) {
    KeepChannelsUpPaced(*DM, pace);
    ReportStatus(*DM, lastStatus);
    if (app.Terminated()) break;
    app.WaitForWork(TimeToNextAttempt(*DM, pace));
  }
  os::ServiceStopping();
  Shutdown(instanceMarker);
  TApplication::ExitNow(0);
}

}  // namespace

void ConfigureChannels(TDM& dm, const std::string& userName) {
  ZRV_ASSERT_MAIN_THREAD();
  dm.RunAsClient->SetServerName(".");
  dm.RunAsClient->SetPipeName(kRunAsPipe);
  Trace("Starting AlarmTestPipeIA server (");
  dm.AlarmTestPipeIA->SetPipeName(AlarmTestPipeName(userName));
  dm.AlarmTestPipeIA->SetActive(true);
  dm.LauncherSettings.userPipe = dm.AlarmTestPipeIA->Address().path;  // for the notifiers
  Trace("AlarmTestPipeIA Pipe Name: " + dm.AlarmTestPipeIA->PipeName() + " (");
  dm.AgentControlClient->SetServerName(".");
  dm.AgentControlClient->SetPipeName(kAgentControlPipe);
}

void KeepChannelsUp(TDM& dm, unsigned connectWaitMs) {
  ZRV_ASSERT_MAIN_THREAD();
  ConnectWhatIsDown(dm, connectWaitMs);
  Application().ProcessMessages();
}

namespace {

[[noreturn]] void RunWithPipeUser(std::string (*perUserPipeUser)()) {
  std::unique_ptr<os::TInstanceGuard> instanceMarker;  // released only by the process's end
  try {
    RunUnguarded(perUserPipeUser, instanceMarker);
  } catch (const std::exception& e) {
    EndAfterUncaught(e);
  } catch (...) {
    EndAfterUncaught(Exception("Unknown exception"));
  }
}

}  // namespace

void Run() { RunWithPipeUser(&CurrentUserName); }

void RunWithPipeUserForTesting(std::string (*perUserPipeUser)()) {
  RunWithPipeUser(perUserPipeUser);
}

}  // namespace zrv::agent
