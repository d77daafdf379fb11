// Linux backend of the application object. There are no window messages: SIGTERM and SIGINT stand
// for the quit message and SIGHUP for the end of the session. The handlers only raise flags; the
// main thread acts on them in its message processing.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/app/app.h"
#include "platform/app/output.h"

namespace zrv {

const char* const TApplication::kLineBreak = "\n";

namespace {

std::atomic<int> quitRequests{0};
std::atomic<int> hangupRequests{0};

static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnQuitSignal(int) { quitRequests.fetch_add(1); }
extern "C" void OnHangupSignal(int) { hangupRequests.fetch_add(1); }

void Install(int signo, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signo, &action, nullptr);
}

}  // namespace

void TApplication::PlatformInitialize() {
  Install(SIGTERM, OnQuitSignal);
  Install(SIGINT, OnQuitSignal);
  Install(SIGHUP, OnHangupSignal);
}

bool TApplication::PumpPlatform(bool quitSetsFlag) {
  bool any = false;
  if (hangupRequests.exchange(0) != 0) SessionEnd();
  if (quitRequests.exchange(0) != 0) {
    if (quitSetsFlag) terminated_.store(true);
    any = true;
  }
  return any;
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
