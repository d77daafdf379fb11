// Thread contracts that the compiler checks: clang's thread-safety analysis
// (-Wthread-safety; the "tsa" build preset turns its findings into errors). Other compilers see
// nothing. Use them on state guarded by a TMutex (platform/base/mutex.h):
//   int count_ ZRV_GUARDED_BY(mutex_);        read or written only with mutex_ held
//   void Drain() ZRV_REQUIRES(mutex_);        callers hold mutex_
//   void Push() ZRV_EXCLUDES(mutex_);         callers must not hold it (it is taken inside)
// What only the main thread may touch is a capability too (platform/app/main_thread.h):
//   int pending_ ZRV_MAIN_THREAD_ONLY;        read or written only on the main thread
//   void Drain() ZRV_REQUIRES_MAIN_THREAD;    callers run on the main thread
// and ZRV_ASSERT_MAIN_THREAD() both checks it at run time and tells the analysis it holds.
#pragma once

#if defined(__clang__)
#define ZRV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZRV_THREAD_ANNOTATION(x)
#endif

#define ZRV_CAPABILITY(name) ZRV_THREAD_ANNOTATION(capability(name))
#define ZRV_SCOPED_CAPABILITY ZRV_THREAD_ANNOTATION(scoped_lockable)
#define ZRV_GUARDED_BY(mutex) ZRV_THREAD_ANNOTATION(guarded_by(mutex))
#define ZRV_PT_GUARDED_BY(mutex) ZRV_THREAD_ANNOTATION(pt_guarded_by(mutex))
#define ZRV_REQUIRES(...) ZRV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZRV_ACQUIRE(...) ZRV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZRV_RELEASE(...) ZRV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZRV_EXCLUDES(...) ZRV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZRV_ASSERT_CAPABILITY(x) ZRV_THREAD_ANNOTATION(assert_capability(x))
#define ZRV_RETURN_CAPABILITY(x) ZRV_THREAD_ANNOTATION(lock_returned(x))
#define ZRV_NO_THREAD_SAFETY_ANALYSIS ZRV_THREAD_ANNOTATION(no_thread_safety_analysis)
