// The role of one thread other than the main thread, as a capability of the thread-safety analysis
// (platform/base/thread_annotations.h), as the main thread's is (platform/app/main_thread.h). An
// object whose own thread keeps state of its own (a launcher's body) holds a TThreadRole member
// `role_`:
//   - fields only that thread touches are ZRV_GUARDED_BY(role_);
//   - functions only that thread may call are ZRV_REQUIRES(role_);
//   - the thread's entry point (its body) begins with role_.Assert(), which tells the analysis that
//     the rest of the function runs on that thread.
// So main-thread code (or another object's thread) that touches such a field, or calls such a
// function, does not build. The role holds no state and costs nothing at run time: the entry point
// is the one place that asserts it, and the thread object alone calls that entry point.
#pragma once

#include "platform/base/thread_annotations.h"

namespace zrv {

class ZRV_CAPABILITY("thread role") TThreadRole {
 public:
  // Only at the top of the thread's entry point.
  void Assert() const ZRV_ASSERT_CAPABILITY(this) {}
};

}  // namespace zrv
