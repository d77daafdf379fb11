// TMutex and TLock: std::mutex and its scoped lock, annotated for the thread-safety analysis
// (platform/base/thread_annotations.h), so that fields marked ZRV_GUARDED_BY(mutex_) are checked
// at compile time. A condition variable waits on TLock::Unique().
#pragma once

#include <mutex>

#include "platform/base/thread_annotations.h"

namespace zrv {

class ZRV_CAPABILITY("mutex") TMutex {
 public:
  TMutex() = default;
  TMutex(const TMutex&) = delete;
  TMutex& operator=(const TMutex&) = delete;
  void Lock() ZRV_ACQUIRE() { mutex_.lock(); }
  void Unlock() ZRV_RELEASE() { mutex_.unlock(); }

 private:
  friend class TLock;
  std::mutex mutex_;
};

// Holds `mutex` from construction to destruction.
class ZRV_SCOPED_CAPABILITY TLock {
 public:
  explicit TLock(TMutex& mutex) ZRV_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~TLock() ZRV_RELEASE() {}
  TLock(const TLock&) = delete;
  TLock& operator=(const TLock&) = delete;
  // For std::condition_variable::wait: the wait gives the mutex up and takes it back before it
  // returns, so the analysis may keep treating it as held.
  std::unique_lock<std::mutex>& Unique() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A re-entrant lock: the holder may take it again and releases it as often.
class ZRV_CAPABILITY("mutex") TRecursiveMutex {
 public:
  TRecursiveMutex() = default;
  TRecursiveMutex(const TRecursiveMutex&) = delete;
  TRecursiveMutex& operator=(const TRecursiveMutex&) = delete;
  void Lock() ZRV_ACQUIRE() { mutex_.lock(); }
  void Unlock() ZRV_RELEASE() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

}  // namespace zrv
