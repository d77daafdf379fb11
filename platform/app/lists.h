// The framework's lists: TThreadList, a list guarded by a lock that is re-entrant for the thread
// holding it, and TList, a plain list. Both hold references; they do not own what they point to.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "platform/base/mutex.h"

namespace zrv {

template <typename T>
class TList {
 public:
  std::size_t Count() const { return items_.size(); }
  T& operator[](std::size_t i) { return items_.at(i); }
  const T& operator[](std::size_t i) const { return items_.at(i); }
  void Add(T item) { items_.push_back(std::move(item)); }
  void Delete(std::size_t i) { items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i)); }
  // Index of the first entry equal to `item`, or -1.
  std::ptrdiff_t IndexOf(const T& item) const {
    auto it = std::find(items_.begin(), items_.end(), item);
    return it == items_.end() ? -1 : it - items_.begin();
  }
  bool Remove(const T& item) {
    std::ptrdiff_t i = IndexOf(item);
    if (i < 0) return false;
    Delete(static_cast<std::size_t>(i));
    return true;
  }
  void Clear() { items_.clear(); }

 private:
  std::vector<T> items_;
};

template <typename T>
class TListLock;

template <typename T>
class TThreadList {
 public:
  // Takes the lock (re-entrant: the holder may take it again, and releases it as often). Prefer
  // TListLock, which cannot leave the lock held.
  TList<T>& LockList() ZRV_ACQUIRE(lock_) {
    lock_.Lock();
    return list_;
  }
  void UnlockList() ZRV_RELEASE(lock_) { lock_.Unlock(); }

 private:
  friend class TListLock<T>;
  TRecursiveMutex lock_;
  TList<T> list_ ZRV_GUARDED_BY(lock_);
};

// Holds a TThreadList's lock from construction to destruction, whatever happens in between;
// Items() is the list while it is held.
template <typename T>
class ZRV_SCOPED_CAPABILITY TListLock {
 public:
  explicit TListLock(TThreadList<T>& list) ZRV_ACQUIRE(list.lock_) : list_(list) {
    list_.lock_.Lock();
  }
  ~TListLock() ZRV_RELEASE() { list_.lock_.Unlock(); }
  TListLock(const TListLock&) = delete;
  TListLock& operator=(const TListLock&) = delete;
  // The analysis cannot see that this object holds the lock it took; it does, until it is gone.
  TList<T>& Items() ZRV_NO_THREAD_SAFETY_ANALYSIS { return list_.list_; }

 private:
  TThreadList<T>& list_;
};

}  // namespace zrv
