// TLazyWorker (platform/os/lazy_worker.h): a thread starts with the first work, ends once it has
// run out of it, starts again with the next, and never more than the most run at once.
#include "platform/os/lazy_worker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <deque>

#include "platform/base/mutex.h"
#include "tests/support/test_support.h"

namespace zrv::os {
namespace {

// An owner as the contract wants it: never destroyed (its threads are detached), its work and its
// worker guarded by one lock. Its rule: a thread ends when the queue is empty, unless held.
class TOwner {
 public:
  explicit TOwner(std::size_t most) : worker_(most) {}

  // Queues `item`; starts a thread when none runs (or, with `always`, whenever one may start).
  // Whether a thread was started.
  bool Add(int item, bool always = false) ZRV_EXCLUDES(mutex_) {
    TLock lock(mutex_);
    work_.push_back(item);
    if (worker_.Running() > 0 && !always) return false;
    return worker_.Start([this] { Run(); });
  }

  // While held, threads wait before they look for work.
  void Hold(bool held) ZRV_EXCLUDES(mutex_) {
    {
      TLock lock(mutex_);
      held_ = held;
    }
    released_.notify_all();
  }

  std::size_t Running() ZRV_EXCLUDES(mutex_) {
    TLock lock(mutex_);
    return worker_.Running();
  }
  std::size_t Started() ZRV_EXCLUDES(mutex_) {
    TLock lock(mutex_);
    return worker_.Started();
  }
  std::size_t Done() ZRV_EXCLUDES(mutex_) {
    TLock lock(mutex_);
    return done_;
  }

 private:
  void Run() ZRV_EXCLUDES(mutex_) {
    TLock lock(mutex_);
    for (;;) {
      while (held_) released_.wait(lock.Unique());
      if (work_.empty()) {
        worker_.Ended();
        return;
      }
      work_.pop_front();
      ++done_;
    }
  }

  TMutex mutex_;
  std::condition_variable released_;
  std::deque<int> work_ ZRV_GUARDED_BY(mutex_);
  TLazyWorker worker_ ZRV_GUARDED_BY(mutex_);
  std::size_t done_ ZRV_GUARDED_BY(mutex_) = 0;
  bool held_ ZRV_GUARDED_BY(mutex_) = false;
};

// Each test's owner lives as long as the process (its threads are detached), so a repeated test
// counts from where the last run left it.
TEST(LazyWorkerTest, StartsWithWorkEndsWithoutItAndStartsAgain) {
  static TOwner* const owner = new TOwner(1);
  ASSERT_TRUE(test::WaitUntil([&] { return owner->Running() == 0; })) << "no thread without work";
  const std::size_t done = owner->Done();
  const std::size_t started = owner->Started();
  for (std::size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(owner->Add(1));
    EXPECT_TRUE(test::WaitUntil([&] {
      return owner->Done() == done + round && owner->Running() == 0;
    })) << "the thread did its work and ended";
    EXPECT_EQ(owner->Started(), started + round) << "one thread per round of work";
  }
}

TEST(LazyWorkerTest, NoMoreThanTheMostRunAtOnce) {
  static TOwner* const owner = new TOwner(2);
  ASSERT_TRUE(test::WaitUntil([&] { return owner->Running() == 0; }));
  const std::size_t done = owner->Done();
  const std::size_t started = owner->Started();
  owner->Hold(true);
  EXPECT_TRUE(owner->Add(1, true));
  EXPECT_TRUE(owner->Add(2, true));
  EXPECT_FALSE(owner->Add(3, true)) << "two run already";
  EXPECT_EQ(owner->Running(), 2u);
  owner->Hold(false);
  EXPECT_TRUE(test::WaitUntil([&] { return owner->Done() == done + 3 && owner->Running() == 0; }));
  EXPECT_TRUE(owner->Add(4, true)) << "room again once they ended";
  EXPECT_TRUE(test::WaitUntil([&] { return owner->Done() == done + 4 && owner->Running() == 0; }));
  EXPECT_EQ(owner->Started(), started + 3);
}

}  // namespace
}  // namespace zrv::os
