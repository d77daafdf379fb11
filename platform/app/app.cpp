// The platform-neutral half of the application object: the two-lane main-thread queue, the
// exception hooks and the error report's text.
#include "platform/app/app.h"

#include <cstdint>
#include <cstdio>

#include "platform/app/exception.h"

namespace zrv {

TApplication& Application() {
  static TApplication* app = new TApplication();  // lives until the process ends
  return *app;
}

TApplication::TApplication() : mainThread_(std::this_thread::get_id()) {}

void TApplication::Initialize() {
  mainThread_ = std::this_thread::get_id();
  PlatformInitialize();
}

void TApplication::SetTitle(const std::string& title) {
  {
    std::lock_guard lock(mutex_);
    title_ = title;
  }
  PlatformTitleChanged();
}

std::string TApplication::Title() const {
  std::lock_guard lock(mutex_);
  return title_;
}

bool TApplication::IsMainThread() const { return std::this_thread::get_id() == mainThread_; }

void TApplication::ProcessMessages() { Process(true); }

void TApplication::DispatchPending() { Process(false); }

void TApplication::Process(bool quitSetsFlag) {
  for (;;) {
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
    std::lock_guard lock(mutex_);
    count = posted_.size();
  }
  bool ran = false;
  for (; count > 0; --count) {
    TWork work;
    {
      std::lock_guard lock(mutex_);
      if (posted_.empty()) break;  // a nested call ran them
      work = std::move(posted_.front());
      posted_.pop_front();
    }
    ran = true;
    work();
    // A thread waiting on the main thread goes first: in a burst of posted work (launch orders,
    // each starting a thread that asks for the main thread) the waiting threads get through and
    // end, instead of piling up until the whole burst has run.
    if (RequestWaiting()) break;
  }
  return ran;
}

bool TApplication::RequestWaiting() const {
  std::lock_guard lock(mutex_);
  return !requests_.empty();
}

bool TApplication::ServeRequests() {
  bool ran = false;
  for (;;) {
    TRequest* request = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (requests_.empty()) return ran;
      request = requests_.front();
      requests_.pop_front();
    }
    ++requestDepth_;
    try {
      request->work();
    } catch (...) {
      request->error = std::current_exception();
    }
    --requestDepth_;
    {
      // Signalled under the lock: once it is released the sender may return and free `request`.
      std::lock_guard lock(mutex_);
      request->done = true;
      request->finished.notify_one();
    }
    ran = true;
  }
}

void TApplication::WaitForRequest(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  requestArrived_.wait_for(lock, timeout, [this] { return !requests_.empty() || woken_; });
  woken_ = false;
}

void TApplication::Wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  requestArrived_.notify_all();
}

std::size_t TApplication::PostedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return posted_.size();
}

void TApplication::Post(TWork work) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(work));
    woken_ = true;
  }
  requestArrived_.notify_all();
}

void TApplication::Send(const TWork& work) {
  if (IsMainThread()) {
    work();
    return;
  }
  TRequest request{work, nullptr, false, {}};
  {
    std::unique_lock lock(mutex_);
    requests_.push_back(&request);
    requestArrived_.notify_all();
    request.finished.wait(lock, [&request] { return request.done; });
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

void TApplication::SessionEnd() {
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

void TApplication::ResetForTest() {
  std::lock_guard lock(mutex_);
  posted_.clear();
  woken_ = false;
  terminated_.store(false);
}

}  // namespace zrv
