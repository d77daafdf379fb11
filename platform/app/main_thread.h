// ZRV_ASSERT_MAIN_THREAD(): the caller must be the main thread (the one that runs the
// application's message processing). Where ZRV_THREAD_CHECKS is defined (the builds that run the
// tests, the sanitizer builds and the packages, which are built from the tested presets) a call
// from another thread writes the function's name on standard error and ends the program at once
// with exit code 1, as an uncaught error does; elsewhere it costs nothing.
#pragma once

namespace zrv {

bool OnMainThread();
[[noreturn]] void FailNotOnMainThread(const char* function);

}  // namespace zrv

#ifdef ZRV_THREAD_CHECKS
#define ZRV_ASSERT_MAIN_THREAD()                                      \
  do {                                                                \
    if (!::zrv::OnMainThread()) ::zrv::FailNotOnMainThread(__func__); \
  } while (false)
#else
#define ZRV_ASSERT_MAIN_THREAD() \
  do {                           \
  } while (false)
#endif
