#include "launch/launcher.h"

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/ZRVCommon.h"
#include "orders/trace.h"
#include "platform/app/app.h"
#include "platform/os/process.h"
#include "platform/os/sleep.h"
#include "platform/os/user.h"

namespace zrv {

namespace {

constexpr char kNotifierFileName[] = "Kestrone.exe";

// The blank-separated words of `text`.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

}  // namespace

TKestroneTestModeLauncher::TKestroneTestModeLauncher(TLauncherOwner& owner,
                                                     TLauncherSettings settings)
    : owner_(owner), settings_(std::move(settings)) {}

TKestroneTestModeLauncher::~TKestroneTestModeLauncher() {
  // The body uses this object's members: it must have ended before they go.
  WaitFor();
}

std::unique_ptr<os::TProcessWatch> TKestroneTestModeLauncher::TakeNotifier() {
  TLock lock(mutex_);
  return std::move(Notifier);
}

std::string TKestroneTestModeLauncher::SwitchText() const {
  std::string text = "/launcher_id:" + std::to_string(ThreadID()) + " /agentmode";
  if (CommandLineText(Info).find(" /remind") != std::string::npos) text += " /remind";
  return text;
}

std::string TKestroneTestModeLauncher::NotifierStartFailure() const {
  TLock lock(mutex_);
  return startFailure_;
}

void TKestroneTestModeLauncher::NoteStartFailure(const std::string& reason) {
  {
    TLock lock(mutex_);
    if (startFailure_ == reason) return;
    startFailure_ = reason;
  }
  Application().Wake();
}

void TKestroneTestModeLauncher::Execute() {
  role_.Enter();  // TThread runs this on the launcher's own thread, and nothing else calls it
  Done.store(false);
  if (HasAlarm(Info)) {
    RunNotifier();
  } else {
    RunCommandLine();
  }
  MarkLauncherDone();
}

void TKestroneTestModeLauncher::RunNotifier() {
  const std::string directory = os::ExeDirectory();
  // Path and switches go to the system as a list: no character of the directory's name can
  // split or quote them differently.
  const std::string program = directory + kNotifierFileName;
  const std::vector<std::string> switches = Words(SwitchText());
  for (bool firstPass = true;; firstPass = false) {
    if (!firstPass && Terminated()) return;
    os::SleepMs(settings_.passPauseMs);
    Application().ProcessThreadMessages();
    TResult<std::unique_ptr<os::TChildProcess>> started = os::TChildProcess::StartProgram(
        program, switches,
        {.workDir = directory, .watchReady = true, .userPipe = settings_.userPipe});
    if (!started) {
      NoteStartFailure(std::string(kNotifierFileName) + ": " + started.Failure().detail);
      continue;
    }
    const std::unique_ptr<os::TChildProcess> notifier = std::move(started).Value();
    NoteStartFailure("");
    os::SleepMs(settings_.passPauseMs);
    Application().ProcessThreadMessages();
    Trace("Waiting for kestrone.exe with hProcess = " + std::to_string(notifier->HandleValue()) +
          " (");
    if (notifier->WaitReady(settings_.readyTimeoutMs) != os::TReadyResult::Ready) {
      Trace("WaitForInputIdle() for Kestrone.exe timed out. Killing kestrone.exe (");
      notifier->Kill();
      continue;
    }
    if (Terminated()) {
      Trace("Terminating before broadcasting. (");
      return;  // the notifier keeps running; nothing is registered
    }
    std::unique_ptr<os::TProcessWatch> watch = notifier->Watch();
    {
      TLock lock(mutex_);
      Notifier = std::move(watch);
    }
    Synchronize([this] { owner_.RegisterBroadcastItem(*this); });
    return;
  }
}

void TKestroneTestModeLauncher::RunCommandLine() {
  const std::string commandLine = CommandLineText(Info);
  PumpMessages();
  if (LaunchCommandLine(commandLine)) return;
  // Retries start the command line itself only; the shell is not asked again.
  for (;;) {
    if (Terminated()) return;
    PumpMessages();
    os::SleepMs(settings_.retryPauseMs);
    PumpMessages();
    if (os::TChildProcess::Start(commandLine)) return;
  }
}

// Nested entry N2 (docs/architecture.md, "Where handlers run nested"): the main thread processes
// messages inside this request; the nesting bound keeps its stack bounded.
void TKestroneTestModeLauncher::PumpMessages() {
  Synchronize([] {
    AssertMainThread("PumpMessages");  // Synchronize runs it there
    Application().ProcessMessages();
  });
}

void TKestroneTestModeLauncher::MarkLauncherDone() {
  Trace("Launcher " + std::to_string(ThreadID()) + " is done. (");
  Done.store(true);
}

}  // namespace zrv
