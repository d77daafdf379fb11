// Linux backend of the application object. There are no window messages: SIGTERM and SIGINT stand
// for the quit message and SIGHUP for the end of the session. They are blocked in every thread
// from Initialize on (threads inherit the main thread's mask) and taken from the pending set by
// the main thread in its message processing: a signal sent to the process can then never land in
// a worker thread and wait there. Programs we start get an empty mask (see the process backend).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/app/app.h"
#include "platform/app/output.h"

namespace zrv {

const char* const TApplication::kLineBreak = "\n";

namespace {

std::atomic<int> quitRequests{0};  // PostQuit from any thread

sigset_t MessageSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// Takes the pending message signals without waiting: counts hang-ups and quits.
void TakePendingSignals(int& hangups, int& quits) {
  const sigset_t set = MessageSignals();
  const timespec noWait{0, 0};
  for (;;) {
    const int signo = sigtimedwait(&set, nullptr, &noWait);
    if (signo == SIGHUP) {
      ++hangups;
    } else if (signo == SIGTERM || signo == SIGINT) {
      ++quits;
    } else {
      return;  // none pending (EAGAIN)
    }
  }
}

}  // namespace

void TApplication::PlatformInitialize() {
  const sigset_t set = MessageSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool TApplication::PumpPlatform(bool quitSetsFlag) {
  int hangups = 0;
  int quits = quitRequests.exchange(0);
  TakePendingSignals(hangups, quits);
  if (hangups != 0) SessionEnd();
  if (quits == 0) return false;
  if (quitSetsFlag) terminated_.store(true);
  return true;
}

void TApplication::PlatformTitleChanged() {}

void TApplication::PlatformPostQuit() { quitRequests.fetch_add(1); }

void TApplication::PlatformThreadMessages() {}

void TApplication::PlatformShowMessage(const std::string& title, const std::string& text,
                                       bool /*taskModal*/) {
  std::string all = title + ": " + text;
  if (all.empty() || all.back() != '\n') all += '\n';
  WriteToStdErr(all);
}

void TApplication::ExitNow(int code) { _exit(code); }

}  // namespace zrv
