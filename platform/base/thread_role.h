// The role of one thread other than the main thread, as a capability of the thread-safety analysis
// (platform/base/thread_annotations.h), as the main thread's is (platform/app/main_thread.h). An
// object whose own thread keeps state of its own (a launcher's body, a pipe connection's worker, a
// server's listener) holds a TThreadRole member `role_`:
//   - fields only that thread touches are ZRV_GUARDED_BY(role_);
//   - functions only that thread may call are ZRV_REQUIRES(role_);
//   - the thread's entry point (its body) begins with role_.Enter(), which makes the calling thread
//     the role's owner and tells the analysis that the rest of the function runs on that thread.
// So main-thread code (or another object's thread) that touches such a field, or calls such a
// function, does not build. Where ZRV_THREAD_CHECKS is defined (the builds that run the tests),
// Assert() on any thread but the owner also ends the program at once, with exit code 1, as a
// broken main-thread contract does.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/base/thread_annotations.h"

namespace zrv {

class ZRV_CAPABILITY("thread role") TThreadRole {
 public:
  TThreadRole() = default;
  TThreadRole(const TThreadRole&) = delete;
  TThreadRole& operator=(const TThreadRole&) = delete;

  // Only at the top of the thread's entry point.
  void Enter() ZRV_ASSERT_CAPABILITY(this) { owner_.store(std::this_thread::get_id()); }
  // Anywhere on the owning thread, where the analysis cannot see that it runs there.
  void Assert() const ZRV_ASSERT_CAPABILITY(this) {
#ifdef ZRV_THREAD_CHECKS
    if (owner_.load() != std::this_thread::get_id()) {
      std::fputs("a thread's own state was touched from another thread\n", stderr);
      std::fflush(stderr);
      std::_Exit(1);
    }
#endif
  }

 private:
  std::atomic<std::thread::id> owner_{};
};

}  // namespace zrv
