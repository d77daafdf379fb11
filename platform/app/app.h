// The application object: the main thread's queue, its message processing, the terminate flag,
// the application-wide exception hook, the session-end exit and the default error report.
//
// The main thread is the thread that first calls Application() (the program's entry point).
// The queue has two lanes:
//  - posted messages (Post): channel events put there by pipe workers; run only by
//    ProcessMessages / DispatchPending on the main thread;
//  - synchronous requests (Send): work another thread needs done on the main thread and waits
//    for; run by ProcessMessages and by ServeRequests, which TThread::WaitFor calls on the main
//    thread. An exception thrown by such work is rethrown in the requesting thread.
// Windows: the main thread also owns a hidden top-level window that answers WM_QUERYENDSESSION
// with yes and takes the session-end exit on WM_ENDSESSION; WM_QUIT sets the terminate flag.
// Linux: SIGTERM and SIGINT set the terminate flag (at the next message processing), SIGHUP
// takes the session-end exit.
//
// The main thread never polls: it sleeps in one wait per platform that every kind of main-thread
// work ends (Windows: an event and the thread's message queue, MsgWaitForMultipleObjectsEx;
// Linux: an eventfd and a signalfd for the message signals, poll). Post, Send, Wake and PostQuit
// signal it.
//
// The session-end exit frees the whole program and waits for every thread it started. Met while
// agent work runs on the main thread (a launcher's request that processes messages, a handler
// that waits for a thread), that work's own thread could be among those waited for: the exit is
// then held and carried out when message processing runs again with no work below it. While it
// is held, message processing nested in that work starts nothing new (no message, request or
// system message): it returns at once, so the exit follows as soon as the work that was running
// returns, however much keeps arriving.
//
// Thread: the methods marked ZRV_REQUIRES_MAIN_THREAD and the fields marked ZRV_MAIN_THREAD_ONLY
// are the main thread's (the thread-safety analysis checks every caller,
// platform/app/main_thread.h; the message processing and the waits also check it at run time); the
// others say which thread may call them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/app/main_thread.h"
#include "platform/base/mutex.h"

namespace zrv {

class TApplication {
 public:
  using TWork = std::function<void()>;
  using TExceptionHandler = std::function<void(const std::exception&)>;

  TApplication(const TApplication&) = delete;
  TApplication& operator=(const TApplication&) = delete;

  // Installs the platform hooks (hidden window, signal handlers). Once, on the thread that is to
  // be the main thread from then on (the program's entry point), before any other thread starts.
  void Initialize();
  // Main thread; Title: any thread.
  void SetTitle(const std::string& title) ZRV_REQUIRES_MAIN_THREAD;
  std::string Title() const;
  // The agent has no main form: Run returns at once.
  void SetShowMainForm(bool show) ZRV_REQUIRES_MAIN_THREAD { showMainForm_ = show; }
  void Run() {}

  // Runs window messages (Windows), signals (Linux), posted messages and synchronous requests
  // until all are empty. A quit request sets the terminate flag. Main thread only.
  void ProcessMessages() ZRV_REQUIRES_MAIN_THREAD;
  // Like ProcessMessages, but a quit request met here is consumed without setting the
  // terminate flag (used while a pipe server deactivates during shutdown).
  void DispatchPending() ZRV_REQUIRES_MAIN_THREAD;
  // Runs the synchronous requests only (what a main-thread wait for another thread serves).
  // Returns true when at least one request ran.
  bool ServeRequests() ZRV_REQUIRES_MAIN_THREAD;
  // Main thread: blocks until a synchronous request arrives, Wake() or Post() is called or
  // `timeout` passes. Used by waits that must keep serving requests. On Windows, messages that
  // the system or other threads send to the main thread's windows are dispatched meanwhile
  // (posted ones are not).
  void WaitForRequest(std::optional<std::chrono::milliseconds> timeout) ZRV_REQUIRES_MAIN_THREAD;
  // Main thread: blocks until there is main-thread work of any kind (a posted message, a
  // synchronous request, a window message, a quit or session-end signal), Wake() is called or
  // `timeout` passes; without a timeout only work or Wake() ends it. Returns at once when work
  // is waiting already.
  // Once kIdleReleaseMs have passed since the main thread last ran posted work or a request, the
  // wait gives the heap memory freed meanwhile back to the system (ReleaseFreeMemory), once per
  // spell of work, and goes on waiting: an agent that is idle again holds what it needs now, not
  // what its busiest moment needed.
  void WaitForWork(std::optional<std::chrono::milliseconds> timeout) ZRV_REQUIRES_MAIN_THREAD;
  static constexpr int kIdleReleaseMs = 500;
  // Gives the heap's free memory back to the system as far as the allocator can (Linux: the C
  // library's malloc_trim, which returns the free pages inside the heap too; Windows: the run-time
  // library's _heapmin). Any thread.
  static void ReleaseFreeMemory();
  // How often WaitForWork has released memory (main thread).
  int IdleReleases() const ZRV_REQUIRES_MAIN_THREAD { return idleReleases_; }
  // Main thread: waits until `done` returns true, doing the main thread's work meanwhile as
  // ProcessMessages does (a quit sets the terminate flag). Whoever makes `done` true calls
  // Wake(). The wait counts as work running below: a session end met during it is held, and
  // from then on no new work is started here; it is carried out by the next message processing
  // after the caller has returned.
  void ProcessMessagesUntil(const std::function<bool()>& done) ZRV_REQUIRES_MAIN_THREAD;
  // Ends the main thread's current or next wait (any thread). A thread that has ended or
  // changed what the main thread reports calls it.
  void Wake();

  // Queues work for the main thread's next message processing (any thread). Never blocks.
  void Post(TWork work);
  // How many posted messages wait for the main thread now (any thread).
  std::size_t PostedCount() const;
  // Runs work on the main thread and waits until it has run; an exception thrown there is
  // rethrown here. Called on the main thread it runs the work directly.
  void Send(const TWork& work);

  bool Terminated() const { return terminated_.load(); }
  // Sets the terminate flag (what a quit message does). Any thread.
  void Terminate();
  // Asks for a quit as the system would: Windows posts WM_QUIT to the main thread; Linux raises
  // the same flag SIGTERM raises. The flag is set at the next ProcessMessages. Any thread.
  void PostQuit();

  // Application-wide exception handler, for exceptions trapped while the application handles its
  // own window's messages. Without a handler they are shown with ShowException. Main thread.
  void SetOnException(TExceptionHandler handler) ZRV_REQUIRES_MAIN_THREAD {
    onException_ = std::move(handler);
  }
  void HandleException(const std::exception& e) ZRV_REQUIRES_MAIN_THREAD;

  // What ends the process at session end, run on the main thread (must not return; when it
  // does, the process exits with code 0). Main thread.
  void SetOnSessionEnd(TWork handler) ZRV_REQUIRES_MAIN_THREAD {
    onSessionEnd_ = std::move(handler);
  }

  // The default error report for an uncaught exception: Windows, a task-modal message box with
  // an error icon titled "Application Error" (the main thread keeps dispatching messages while it
  // is shown); Linux, the same text on standard error. Any thread.
  void ShowException(const std::exception& e);
  // The report's text: "Exception <class> in module <file> at <address>.<br><message>[.]<br>".
  static std::string ErrorReportText(const std::exception& e, const char* lineBreak);
  // The system's line break ("\r\n" on Windows, "\n" on Linux).
  static const char* const kLineBreak;

  // The message box of an exception escaping the data module's creation (title: the title).
  // Main thread.
  void ShowCreateError(const std::exception& e) ZRV_REQUIRES_MAIN_THREAD;

  bool IsMainThread() const;  // any thread

  // Runs the window messages queued for the calling thread (Windows; nothing on Linux, where
  // threads have no message queues). A quit message found there sets the terminate flag. Any
  // thread.
  void ProcessThreadMessages();

  // Ends the process at once with `code`: no clean-up, no destructors, nothing flushed but
  // what the system holds. Any thread.
  [[noreturn]] static void ExitNow(int code);

  // Seam (tests only): drops any pending queue entries and quit state between test cases.
  void ResetForTesting() ZRV_REQUIRES_MAIN_THREAD;

 private:
  friend TApplication& Application();
  TApplication();
  ~TApplication() = default;

  struct TRequest {
    TWork work;
    std::exception_ptr error;
    bool done = false;  // guarded by the application's mutex_
    // Wakes only this request's sender: with thousands of threads waiting (a burst of launch
    // orders), one shared signal would wake all of them for every request served.
    std::condition_variable finished;
  };
  // Request work that processes messages itself (a launcher's PumpMessages) serves the next
  // request inside it, and that one the next: one stack level per waiting thread. Message
  // processing (ProcessMessages) nested this deep stops at the first waiting request and leaves
  // it, and the posted work behind it, to the serving loops further out, which go on until the
  // queue is empty. Waits that serve requests directly (TThread::WaitFor, DispatchPending) are
  // not held.
  static constexpr int kMaxNestedRequests = 8;
  int requestDepth_ ZRV_MAIN_THREAD_ONLY = 0;  // request work running now, nested
  // Posted or request work running now, nested. A session end met while it is above zero is held
  // (sessionEndHeld_) until message processing runs with nothing below it.
  int workDepth_ ZRV_MAIN_THREAD_ONLY = 0;
  bool sessionEndHeld_ ZRV_MAIN_THREAD_ONLY = false;
  bool sessionEnding_ ZRV_MAIN_THREAD_ONLY = false;  // the session-end exit has begun
  // Posted work or a request ran since the last idle release, and when the last of it ran.
  bool releaseDue_ ZRV_MAIN_THREAD_ONLY = false;
  std::chrono::steady_clock::time_point lastWork_ ZRV_MAIN_THREAD_ONLY;
  int idleReleases_ ZRV_MAIN_THREAD_ONLY = 0;
  void WorkRan() ZRV_REQUIRES_MAIN_THREAD;
  // Part of WaitForWork: waits until the idle release is due, unless the wait would end first,
  // and runs it. True when WaitForWork is to go on waiting for `timeoutMs` (negative: none; cut
  // by the time waited here), false when its wait has ended already.
  bool WaitForIdleRelease(int& timeoutMs) ZRV_REQUIRES_MAIN_THREAD;

  // Platform part (app_win.cpp / app_posix.cpp).
  void PlatformCreate();  // the wake object, from the constructor
  void PlatformInitialize() ZRV_REQUIRES_MAIN_THREAD;
  // The main thread's one wait: ends when the wake object is signalled, the timeout (negative:
  // none) passes, or, with `anyWork`, when window messages (Windows) or message signals (Linux)
  // wait. Without `anyWork`, Windows dispatches sent messages meanwhile.
  void PlatformWait(bool anyWork, int timeoutMs) ZRV_REQUIRES_MAIN_THREAD;
  // Signals the wake object (any thread, never blocks).
  void PlatformSignal();
  // Whether a quit request waits to be taken (Linux: from PostQuit).
  bool PlatformQuitPending() const;
  // Runs the system's own messages; returns true when something ran. `quitSetsFlag`: what a
  // quit request does.
  bool PumpPlatform(bool quitSetsFlag) ZRV_REQUIRES_MAIN_THREAD;
  void PlatformPostQuit();
  void PlatformTitleChanged() ZRV_REQUIRES_MAIN_THREAD;
  void PlatformShowMessage(const std::string& title, const std::string& text, bool taskModal);
  void PlatformThreadMessages();
  static void PlatformReleaseFreeMemory();

  void Process(bool quitSetsFlag) ZRV_REQUIRES_MAIN_THREAD;
  // Runs posted work one at a time; stops early when a request is waiting.
  bool RunPosted() ZRV_REQUIRES_MAIN_THREAD;
  bool RequestWaiting() const;
  // Runs a held session end when no agent work is running below the caller.
  void SessionEndIfHeld() ZRV_REQUIRES_MAIN_THREAD;

 public:
  // The system ends the session (platform backends call it on the main thread): the session-end
  // exit now, or, while agent work runs on the main thread, as soon as that work has returned.
  void SessionEndRequested() ZRV_REQUIRES_MAIN_THREAD;
  // Runs the session-end exit.
  [[noreturn]] void SessionEnd() ZRV_REQUIRES_MAIN_THREAD;

 private:
  std::string title_ ZRV_GUARDED_BY(mutex_);
  bool showMainForm_ ZRV_MAIN_THREAD_ONLY = true;
  std::atomic<bool> terminated_{false};
  TExceptionHandler onException_ ZRV_MAIN_THREAD_ONLY;
  TWork onSessionEnd_ ZRV_MAIN_THREAD_ONLY;
  // Which thread is the main thread: set by the constructor and by Initialize, both before any
  // other thread starts, and read by IsMainThread on any thread.
  std::thread::id mainThread_;

  mutable TMutex mutex_;
  std::deque<TWork> posted_ ZRV_GUARDED_BY(mutex_);
  std::deque<TRequest*> requests_ ZRV_GUARDED_BY(mutex_);
};

// The one application object of the process.
TApplication& Application();

}  // namespace zrv
