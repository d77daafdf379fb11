// The main thread (the one that runs the application's message processing) as a capability of
// the thread-safety analysis (platform/base/thread_annotations.h):
//   - fields only the main thread touches are ZRV_MAIN_THREAD_ONLY;
//   - functions only the main thread may call are ZRV_REQUIRES_MAIN_THREAD;
//   - ZRV_ASSERT_MAIN_THREAD() at the top of a function entered from outside the analysis (a
//     handler the message processing calls, a public entry point) asserts the capability for the
//     rest of the function.
// At run time, where ZRV_THREAD_CHECKS is defined (the builds that run the tests, the sanitizer
// builds and the packages, which are built from the tested presets) ZRV_ASSERT_MAIN_THREAD() from
// another thread writes the function's name on standard error and ends the program at once with
// exit code 1, as an uncaught error does; elsewhere it costs nothing.
#pragma once

#include "platform/base/thread_annotations.h"

namespace zrv {

// Stands for "running on the main thread" in annotations; it holds no state.
class ZRV_CAPABILITY("main thread") TMainThreadRole {};
extern const TMainThreadRole kMainThread;

bool OnMainThread();
[[noreturn]] void FailNotOnMainThread(const char* function);

#ifdef ZRV_THREAD_CHECKS
inline void AssertMainThread(const char* function) ZRV_ASSERT_CAPABILITY(kMainThread) {
  if (!OnMainThread()) FailNotOnMainThread(function);
}
#else
inline void AssertMainThread(const char*) ZRV_ASSERT_CAPABILITY(kMainThread) {}
#endif

}  // namespace zrv

#define ZRV_MAIN_THREAD_ONLY ZRV_GUARDED_BY(::zrv::kMainThread)
#define ZRV_REQUIRES_MAIN_THREAD ZRV_REQUIRES(::zrv::kMainThread)
#define ZRV_ASSERT_MAIN_THREAD() ::zrv::AssertMainThread(__func__)
