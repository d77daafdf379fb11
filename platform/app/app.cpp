// The platform-neutral half of the application object: the two-lane main-thread queue, the
// exception hooks and the error report's text.
#include "platform/app/app.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/app/exception.h"
#include "platform/app/main_thread.h"

namespace zrv {

namespace {

// Counts agent work running on the main thread for as long as it is in scope, whatever it throws.
class TWorkScope {
 public:
  explicit TWorkScope(int& depth) : depth_(depth) { ++depth_; }
  ~TWorkScope() { --depth_; }
  TWorkScope(const TWorkScope&) = delete;
  TWorkScope& operator=(const TWorkScope&) = delete;

 private:
  int& depth_;
};

}  // namespace

TApplication& Application() {
  static TApplication* app = new TApplication();  // lives until the process ends
  return *app;
}

TApplication::TApplication() : mainThread_(std::this_thread::get_id()) { PlatformCreate(); }

void TApplication::Initialize() {
  mainThread_ = std::this_thread::get_id();
  ZRV_ASSERT_MAIN_THREAD();  // by the line above: this thread is the main thread from here on
  PlatformInitialize();
}

void TApplication::SetTitle(const std::string& title) {
  {
    TLock lock(mutex_);
    title_ = title;
  }
  PlatformTitleChanged();
}

std::string TApplication::Title() const {
  TLock lock(mutex_);
  return title_;
}

bool TApplication::IsMainThread() const { return std::this_thread::get_id() == mainThread_; }

const TMainThreadRole kMainThread{};

bool OnMainThread() { return Application().IsMainThread(); }

// A broken contract is a programming error: reported, then the end of an uncaught error (exit
// code 1, nothing cleaned up, as the state is not to be trusted), never an abort's core dump.
void FailNotOnMainThread(const char* function) {
  std::fprintf(stderr, "%s: called from a thread other than the main thread\n", function);
  std::fflush(stderr);
  TApplication::ExitNow(1);
}

void TApplication::ProcessMessages() {
  ZRV_ASSERT_MAIN_THREAD();
  Process(true);
}

void TApplication::DispatchPending() {
  ZRV_ASSERT_MAIN_THREAD();
  Process(false);
}

void TApplication::Process(bool quitSetsFlag) {
  for (;;) {
    SessionEndIfHeld();
    // Held for the work below: nothing new starts here, so that the work returns as soon as
    // what runs now has, and the end follows (a steady stream of orders cannot put it off).
    if (sessionEndHeld_) return;
    bool any = PumpPlatform(quitSetsFlag);
    if (quitSetsFlag && requestDepth_ >= kMaxNestedRequests) {
      // Serving the waiting request here would nest once more: it, and what is posted behind
      // it, are left to the serving loops further out, which go on until the queue is empty.
      if (RequestWaiting()) return;
    } else {
      any = ServeRequests() || any;
    }
    any = RunPosted() || any;
    if (!any) return;
  }
}

bool TApplication::RunPosted() {
  // Runs what was posted before this call, one message at a time taken off the shared queue, so
  // that a handler processing messages itself (nested) delivers the ones queued behind it; work
  // posted meanwhile waits for the next round, so a handler that keeps posting cannot starve the
  // caller. An exception leaves the rest queued, in order, and goes on to the caller.
  std::size_t count = 0;
  {
    TLock lock(mutex_);
    count = posted_.size();
  }
  bool ran = false;
  for (; count > 0; --count) {
    TWork work;
    {
      TLock lock(mutex_);
      if (posted_.empty()) break;  // a nested call ran them
      work = std::move(posted_.front());
      posted_.pop_front();
    }
    ran = true;
    {
      TWorkScope scope(workDepth_);
      work();
    }
    WorkRan();
    // A thread waiting on the main thread goes first: in a burst of posted work (launch orders,
    // each starting a thread that asks for the main thread) the waiting threads get through and
    // end, instead of piling up until the whole burst has run. A session end met in the work
    // goes first too.
    if (RequestWaiting() || sessionEndHeld_) break;
  }
  return ran;
}

bool TApplication::RequestWaiting() const {
  TLock lock(mutex_);
  return !requests_.empty();
}

bool TApplication::ServeRequests() {
  ZRV_ASSERT_MAIN_THREAD();
  bool ran = false;
  for (;;) {
    TRequest* request = nullptr;
    {
      TLock lock(mutex_);
      if (requests_.empty()) return ran;
      request = requests_.front();
      requests_.pop_front();
    }
    {
      TWorkScope requestScope(requestDepth_);
      TWorkScope workScope(workDepth_);
      try {
        request->work();
      } catch (...) {
        request->error = std::current_exception();
      }
    }
    {
      // Signalled under the lock: once it is released the sender may return and free `request`.
      TLock lock(mutex_);
      request->done = true;
      request->finished.notify_one();
    }
    WorkRan();
    ran = true;
  }
}

namespace {

int TimeoutMs(std::optional<std::chrono::milliseconds> timeout) {
  if (!timeout) return -1;
  const auto ms = std::max<std::chrono::milliseconds::rep>(0, timeout->count());
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(ms, INT32_MAX));
}

}  // namespace

// Both waits look at the queue first and then sleep on the wake object: whatever is queued after
// the look signals the object, so nothing queued is ever slept through. A signal whose work was
// taken already only ends a wait early; every caller looks again after a wait.
void TApplication::WaitForRequest(std::optional<std::chrono::milliseconds> timeout) {
  ZRV_ASSERT_MAIN_THREAD();
  if (RequestWaiting()) return;
  PlatformWait(false, TimeoutMs(timeout));
}

void TApplication::WaitForWork(std::optional<std::chrono::milliseconds> timeout) {
  ZRV_ASSERT_MAIN_THREAD();
  {
    TLock lock(mutex_);
    if (!posted_.empty() || !requests_.empty()) return;
  }
  if (PlatformQuitPending() || sessionEndHeld_) return;
  int timeoutMs = TimeoutMs(timeout);
  if (releaseDue_ && !WaitForIdleRelease(timeoutMs)) return;
  PlatformWait(true, timeoutMs);
}

void TApplication::WorkRan() {
  releaseDue_ = true;
  lastWork_ = std::chrono::steady_clock::now();
}

// The release is due kIdleReleaseMs after the last work. A wait that ends before then (work, a
// wake, its own timeout) ends WaitForWork as it would have anyway; the release is left to a later
// one.
bool TApplication::WaitForIdleRelease(int& timeoutMs) {
  using namespace std::chrono;
  const steady_clock::time_point start = steady_clock::now();
  const auto dueIn = ceil<milliseconds>(lastWork_ + milliseconds(kIdleReleaseMs) - start).count();
  if (dueIn > 0) {
    if (timeoutMs >= 0 && timeoutMs <= dueIn) return true;  // ends first: the plain wait
    PlatformWait(true, static_cast<int>(dueIn));
    const auto waited = ceil<milliseconds>(steady_clock::now() - start).count();
    if (waited < dueIn) return false;  // ended by work or a wake
    if (timeoutMs >= 0) timeoutMs = static_cast<int>(std::max<long long>(0, timeoutMs - waited));
    {
      TLock lock(mutex_);
      if (!posted_.empty() || !requests_.empty()) return false;
    }
  }
  releaseDue_ = false;
  ++idleReleases_;
  ReleaseFreeMemory();
  return true;
}

void TApplication::ReleaseFreeMemory() { PlatformReleaseFreeMemory(); }

void TApplication::ProcessMessagesUntil(const std::function<bool()>& done) {
  ZRV_ASSERT_MAIN_THREAD();
  TWorkScope scope(workDepth_);
  while (!done()) {
    if (!sessionEndHeld_) Process(true);
    if (done()) return;
    bool workWaiting = false;
    {
      TLock lock(mutex_);
      workWaiting = !posted_.empty() || !requests_.empty();
    }
    if (sessionEndHeld_) {
      PlatformWait(false, -1);  // only the wake object: the session's work is over
    } else if (!workWaiting && !PlatformQuitPending()) {
      PlatformWait(true, -1);
    }
  }
}

void TApplication::Wake() { PlatformSignal(); }

std::size_t TApplication::PostedCount() const {
  TLock lock(mutex_);
  return posted_.size();
}

void TApplication::Post(TWork work) {
  {
    TLock lock(mutex_);
    posted_.push_back(std::move(work));
  }
  // The main thread looks at the queue before each wait: work it posts itself needs no signal,
  // which would only end its next wait at once for nothing.
  if (!IsMainThread()) PlatformSignal();
}

void TApplication::Send(const TWork& work) {
  if (IsMainThread()) {
    work();
    return;
  }
  TRequest request{work, nullptr, false, {}};
  {
    TLock lock(mutex_);
    requests_.push_back(&request);
    PlatformSignal();
    request.finished.wait(lock.Unique(), [&request] { return request.done; });
  }
  if (request.error) std::rethrow_exception(request.error);
}

void TApplication::Terminate() { terminated_.store(true); }

void TApplication::PostQuit() { PlatformPostQuit(); }

void TApplication::ProcessThreadMessages() { PlatformThreadMessages(); }

void TApplication::HandleException(const std::exception& e) {
  if (onException_) {
    onException_(e);
  } else {
    ShowException(e);
  }
}

void TApplication::SessionEndRequested() {
  if (sessionEnding_) return;  // the exit runs already; its clean-up processes messages
  sessionEndHeld_ = true;
  SessionEndIfHeld();
}

void TApplication::SessionEndIfHeld() {
  if (sessionEndHeld_ && workDepth_ == 0) SessionEnd();
}

void TApplication::SessionEnd() {
  // Once: the clean-up below processes messages (the per-user server's deactivation), where a
  // held or repeated session end must not start the exit again inside it.
  sessionEndHeld_ = false;
  sessionEnding_ = true;
  if (onSessionEnd_) onSessionEnd_();
  ExitNow(0);
}

namespace {

bool EndsWithDot(const std::string& text) { return !text.empty() && text.back() == '.'; }

}  // namespace

std::string TApplication::ErrorReportText(const std::exception& e, const char* lineBreak) {
  const void* address = nullptr;
  if (const auto* ours = dynamic_cast<const Exception*>(&e)) address = ours->RaiseAddress();
  std::string module;
  std::uintptr_t offset = 0;
  LocateCode(address, module, offset);
  char where[32];
  std::snprintf(where, sizeof where, "%08llX",
                static_cast<unsigned long long>(offset & 0xFFFFFFFFu));
  std::string message = e.what();
  if (!message.empty() && !EndsWithDot(message)) message += '.';
  return "Exception " + ExceptionClassName(e) + " in module " + module + " at " + where + "." +
         lineBreak + message + lineBreak;
}

void TApplication::ShowException(const std::exception& e) {
  PlatformShowMessage("Application Error", ErrorReportText(e, kLineBreak), true);
}

void TApplication::ShowCreateError(const std::exception& e) {
  std::string text = e.what();
  if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') text += '.';
  PlatformShowMessage(Title(), text, false);
}

void TApplication::ResetForTesting() {
  TLock lock(mutex_);
  posted_.clear();
  terminated_.store(false);
  sessionEndHeld_ = false;
  sessionEnding_ = false;
}

}  // namespace zrv
