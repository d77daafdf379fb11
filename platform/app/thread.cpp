// The platform-neutral half of TThread: construction, Start and the end, the body's run, the
// main-thread wait and Synchronize. The backends (thread_win.cpp, thread_posix.cpp) supply the
// Native* members only.
#include "platform/app/thread.h"

#include "platform/app/app.h"

namespace zrv {

TThread::TThread() { NativeCreate(); }

TThread::~TThread() {
  if (!started_) {
    Terminate();  // the body never runs
    NativeDiscard();
  } else if (!finished_.load()) {
    Terminate();
    WaitFor();
  }
  NativeJoin();
}

void TThread::Start() {
  if (started_) return;
  NativeStart();
  started_ = true;
}

void TThread::Run() {
  // A thread asked to terminate before its body started never runs the body.
  if (!terminated_.load()) {
    try {
      Execute();
    } catch (...) {
      fatal_ = std::current_exception();
    }
  }
  finished_.store(true);
  Application().Wake();
}

void TThread::WaitFor() {
  if (!started_) return;
  if (Application().IsMainThread()) {
    ZRV_ASSERT_MAIN_THREAD();
    // Nested entry N4 (docs/architecture.md, "Where handlers run nested"); a caller that walks a
    // list takes the entry off it first.
    // Serve other threads' main-thread requests (and nothing else) until this one has ended;
    // its own last request may be among them. Its end wakes the wait (Run).
    while (!finished_.load()) {
      Application().ServeRequests();
      if (finished_.load()) break;
      Application().WaitForRequest(std::nullopt);
    }
  }
  NativeJoin();
}

void TThread::Synchronize(const std::function<void()>& work) { Application().Send(work); }

}  // namespace zrv
