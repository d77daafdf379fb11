// TThread: a thread object that is created suspended and never frees itself.
// The platform-neutral half (construction, Start, the end, the main-thread wait, Synchronize) is
// thread.cpp; a backend (thread_win.cpp, thread_posix.cpp) supplies only the Native* members.
//
// Owner: whoever creates it frees it, on the main thread. ThreadID is known as soon as the
// object exists (Windows: the id of the suspended system thread; Linux: a process-wide 32-bit
// number unique among living TThread objects). A thread whose termination was requested before
// its body started never runs the body. Destroying a started thread requests termination and
// waits for its end.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

namespace zrv {

class TThread {
 public:
  TThread();
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  std::uint32_t ThreadID() const { return threadId_; }
  // Starts the body. Once only.
  void Start();
  // Asks the body to end; it looks at Terminated() at points of its own choosing.
  void Terminate() { terminated_.store(true); }
  bool Terminated() const { return terminated_.load(); }
  // True once the body has returned (or was skipped).
  bool Finished() const { return finished_.load(); }
  // Waits until the thread has ended. On the main thread the wait keeps serving synchronous
  // requests of other threads (and nothing else), so a thread blocked in Synchronize gets
  // through. A thread never started returns at once.
  void WaitFor();
  // The exception that ended the body, if any (the body ends at once; it is not reported).
  std::exception_ptr FatalException() const { return fatal_; }

 protected:
  virtual void Execute() = 0;
  // Runs work on the main thread and waits until it has run; an exception thrown there is
  // rethrown here.
  void Synchronize(const std::function<void()>& work);

 private:
  struct TNative;  // backend state
  // Frees the backend state (defined by the backend, where TNative is complete).
  struct TNativeDeleter {
    void operator()(TNative* native) const;
  };
  void NativeCreate();   // makes native_ and the suspended system thread (or its id); throws
  void NativeStart();    // lets it run; throws Exception
  void NativeDiscard();  // never started: lets the system thread end without the body
  void NativeJoin();     // waits for the system thread and releases it; idempotent
  void Run();            // thread entry: body, then finished flag and wake-up
  static void Entry(TThread* self) { self->Run(); }
  friend struct TNative;

  std::uint32_t threadId_ = 0;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  bool started_ = false;
  std::exception_ptr fatal_;
  std::unique_ptr<TNative, TNativeDeleter> native_;
};

}  // namespace zrv
