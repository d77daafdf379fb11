// Linux backend of the application object. There are no window messages: SIGTERM and SIGINT stand
// for the quit message and SIGHUP for the end of the session. They are blocked in every thread
// from Initialize on (threads inherit the main thread's mask) and taken from the pending set by
// the main thread in its message processing: a signal sent to the process can then never land in
// a worker thread and wait there. Programs we start get an empty mask (see the process backend).
//
// The main thread's wait: poll on a wake object (os::TWake) that Post, Send, Wake and PostQuit
// signal and, from Initialize on, on a signalfd for the message signals (it only reports them
// pending; they are still taken with sigtimedwait during message processing).
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/app/app.h"
#include "platform/app/output.h"
#include "platform/os/env.h"
#include "platform/os/fd_posix.h"

namespace zrv {

const char* const TApplication::kLineBreak = "\n";

namespace {

std::atomic<int> quitRequests{0};  // PostQuit from any thread
// Both live until the process ends, like the application object (never destroyed: any thread may
// wake the main thread until then).
const os::TWake* gWake = nullptr;        // main-thread work was queued
int signalFd ZRV_MAIN_THREAD_ONLY = -1;  // signalfd of the message signals (after Initialize)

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

void TApplication::PlatformCreate() {
  if (gWake == nullptr) gWake = new os::TWake;
  // Without an eventfd the waits still end at their timeouts; nothing else depends on it.
}

namespace {

// Every launch order has a thread of its own, and the C library gives threads arenas of their own
// (up to eight per core), each keeping memory it once held: over a long run the process grows
// with the number of cores and of threads it has had, not with what it holds. One arena keeps it
// flat; the agent's threads mostly wait, so they hardly ever contend for it. A MALLOC_ARENA_MAX
// set in the environment is left to rule.
void LimitAllocatorArenas() {
  if (!os::EnvValue("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 1);
}

}  // namespace

void TApplication::PlatformInitialize() {
  LimitAllocatorArenas();
  const sigset_t set = MessageSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (signalFd < 0) signalFd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

void TApplication::PlatformSignal() {
  if (gWake != nullptr) gWake->Wake();
}

void TApplication::PlatformWait(bool anyWork, int timeoutMs) {
  if (gWake == nullptr || !gWake->Valid()) {
    os::Poll(nullptr, 0, timeoutMs < 0 ? 50 : timeoutMs);
    return;
  }
  pollfd fds[2] = {{gWake->Fd(), POLLIN, 0}, {signalFd, POLLIN, 0}};
  const nfds_t count = anyWork && signalFd >= 0 ? 2 : 1;
  if (os::Poll(fds, count, timeoutMs) > 0 && (fds[0].revents & POLLIN) != 0) gWake->Drain();
}

bool TApplication::PlatformQuitPending() const { return quitRequests.load() != 0; }

bool TApplication::PumpPlatform(bool quitSetsFlag) {
  int hangups = 0;
  int quits = quitRequests.exchange(0);
  TakePendingSignals(hangups, quits);
  if (hangups != 0) SessionEndRequested();
  if (quits == 0) return false;
  if (quitSetsFlag) terminated_.store(true);
  return true;
}

void TApplication::PlatformTitleChanged() {}

void TApplication::PlatformPostQuit() {
  quitRequests.fetch_add(1);
  PlatformSignal();
}

void TApplication::PlatformThreadMessages() {}

void TApplication::PlatformReleaseFreeMemory() { malloc_trim(0); }

void TApplication::PlatformShowMessage(const std::string& title, const std::string& text,
                                       bool /*taskModal*/) {
  std::string all = title + ": " + text;
  if (all.empty() || all.back() != '\n') all += '\n';
  WriteToStdErr(all);
}

void TApplication::ExitNow(int code) { _exit(code); }

}  // namespace zrv
