// The application framework: the two-lane main-thread queue, TThread, the lists, quit handling
// and the error report. The same tests run natively and under Wine.
#include "platform/app/app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/app/exception.h"
#include "platform/app/lists.h"
#include "platform/app/thread.h"
#include "tests/support/test_support.h"

#ifndef _WIN32
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>
#endif

namespace zrv {
// Exceptions of types that are not ours, named in a namespace with a name: their names read the
// same under every compiler.
namespace apptest {
struct EForeignFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};
class EForeignClass : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};
}  // namespace apptest

namespace {

// A thread whose body is a lambda.
class TLambdaThread : public TThread {
 public:
  explicit TLambdaThread(std::function<void(TLambdaThread&)> body) : body_(std::move(body)) {}
  ~TLambdaThread() override { WaitFor(); }
  using TThread::Synchronize;
  std::atomic<bool> bodyRan{false};
  std::atomic<bool> afterSync{false};

 protected:
  void Execute() override {
    bodyRan = true;
    body_(*this);
  }

 private:
  std::function<void(TLambdaThread&)> body_;
};

class AppTest : public testing::Test {
 protected:
  void SetUp() override { Application().ResetForTesting(); }
  void TearDown() override { Application().ResetForTesting(); }
};

TEST_F(AppTest, SyncRequestIsServedWhileMainThreadWaitsForThread) {
  std::thread::id ranOn;
  TLambdaThread thread([&](TLambdaThread& self) {
    self.Synchronize([&] { ranOn = std::this_thread::get_id(); });
    self.afterSync = true;
  });
  thread.Start();
  thread.WaitFor();  // would dead-lock if the wait did not serve the request
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(thread.afterSync);
  EXPECT_TRUE(thread.Finished());
}

TEST_F(AppTest, PostedMessageWaitsForProcessMessagesNotForWaitFor) {
  std::atomic<int> posted{0};
  TLambdaThread thread([&](TLambdaThread& self) {
    Application().Post([&] { ++posted; });
    self.Synchronize([] {});  // the wait serves this one, and must leave the posted one alone
  });
  thread.Start();
  thread.WaitFor();
  EXPECT_EQ(posted, 0);
  Application().ProcessMessages();
  EXPECT_EQ(posted, 1);
}

TEST_F(AppTest, NestedProcessMessagesInsideRequestDeliversPostedMessages) {
  // What a launcher's PumpMessages does: while the main thread waits for it, a request of it
  // runs the whole message processing, posted messages included.
  std::atomic<int> posted{0};
  TLambdaThread thread([&](TLambdaThread& self) {
    Application().Post([&] { ++posted; });
    self.Synchronize([] { Application().ProcessMessages(); });
  });
  thread.Start();
  thread.WaitFor();
  EXPECT_EQ(posted, 1);
}

TEST_F(AppTest, ExceptionInMainThreadWorkEndsOnlyTheRequestingBody) {
  TLambdaThread thread([&](TLambdaThread& self) {
    self.Synchronize([] { throw Exception("boom"); });
    self.afterSync = true;  // never reached
  });
  thread.Start();
  thread.WaitFor();
  EXPECT_TRUE(thread.Finished());
  EXPECT_FALSE(thread.afterSync);
  ASSERT_TRUE(thread.FatalException());
  try {
    std::rethrow_exception(thread.FatalException());
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "boom");
  }
  // The main thread carries on undisturbed.
  Application().ProcessMessages();
}

TEST_F(AppTest, ThreadTerminatedBeforeStartNeverRunsItsBody) {
  TLambdaThread thread([](TLambdaThread&) {});
  thread.Terminate();
  thread.Start();
  thread.WaitFor();
  EXPECT_FALSE(thread.bodyRan);
  EXPECT_TRUE(thread.Finished());
}

TEST_F(AppTest, ThreadNeverStartedCanBeFreed) {
  auto thread = std::make_unique<TLambdaThread>([](TLambdaThread&) {});
  EXPECT_NE(thread->ThreadID(), 0u);
  thread.reset();
}

TEST_F(AppTest, ThreadIdsAreKnownBeforeStartAndDistinct) {
  std::vector<std::unique_ptr<TLambdaThread>> threads;
  std::set<std::uint32_t> ids;
  for (int i = 0; i < 20; ++i) {
    threads.push_back(std::make_unique<TLambdaThread>([](TLambdaThread&) {}));
    ids.insert(threads.back()->ThreadID());
  }
  EXPECT_EQ(ids.size(), threads.size());
  EXPECT_EQ(ids.count(0u), 0u);
  for (auto& t : threads) t->Start();
  for (auto& t : threads) t->WaitFor();
}

TEST_F(AppTest, SendOnMainThreadRunsDirectlyAndRethrows) {
  int ran = 0;
  Application().Send([&] { ++ran; });
  EXPECT_EQ(ran, 1);
  EXPECT_THROW(Application().Send([] { throw Exception("x"); }), Exception);
}

TEST_F(AppTest, ExceptionInPostedMessageReachesCallerAndKeepsTheRest) {
  std::vector<int> order;
  Application().Post([&] { order.push_back(1); });
  Application().Post([] { throw Exception("handler failed"); });
  Application().Post([&] { order.push_back(3); });
  EXPECT_THROW(Application().ProcessMessages(), Exception);
  Application().ProcessMessages();
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

TEST_F(AppTest, HandlerThatProcessesMessagesDeliversTheOnesQueuedBehindIt) {
  std::vector<int> order;
  Application().Post([&] {
    order.push_back(1);
    Application().ProcessMessages();  // nested: runs 2 and 3 here
    order.push_back(4);
  });
  Application().Post([&] { order.push_back(2); });
  Application().Post([&] { order.push_back(3); });
  Application().ProcessMessages();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(AppTest, ReentrantLockIsHeldAcrossNestedTakes) {
  TThreadList<int> list;
  list.LockList().Add(1);
  list.LockList().Add(2);  // same thread takes it again
  std::atomic<bool> otherGotIt{false};
  std::thread other([&] {
    list.LockList();
    otherGotIt = true;
    list.UnlockList();
  });
  list.UnlockList();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(otherGotIt);  // still held once
  list.UnlockList();
  other.join();
  EXPECT_TRUE(otherGotIt);
  EXPECT_EQ(list.LockList().Count(), 2u);
  list.UnlockList();
}

TEST_F(AppTest, QuitRequestSetsTerminateFlagInMessageProcessing) {
  Application().PostQuit();
  ASSERT_TRUE(test::PumpUntil([] { return Application().Terminated(); }));
}

TEST_F(AppTest, QuitMetWhileDispatchingPendingIsConsumedWithoutFlag) {
  Application().PostQuit();
  for (int i = 0; i < 20; ++i) Application().DispatchPending();
  EXPECT_FALSE(Application().Terminated());
  Application().ProcessMessages();
  EXPECT_FALSE(Application().Terminated());  // it was consumed
}

TEST_F(AppTest, QuitFromAnotherThreadReachesTheMainThread) {
  std::thread other([] { Application().PostQuit(); });
  other.join();
  ASSERT_TRUE(test::PumpUntil([] { return Application().Terminated(); }));
}

// After work, the main loop's wait gives freed memory back once it has found nothing to do for
// kIdleReleaseMs: not in a shorter wait, once per spell of work, and again after new work.
TEST_F(AppTest, AnIdleWaitAfterWorkReleasesFreedMemoryOncePerSpellOfWork) {
  using std::chrono::milliseconds;
  TApplication& app = Application();
  const milliseconds idle(TApplication::kIdleReleaseMs);
  // A wake left over from earlier work ends a wait early; the release then comes in a later one.
  const auto releaseWithin = [&](int before) {
    for (int i = 0; i < 20 && app.IdleReleases() == before; ++i) app.WaitForWork(2 * idle);
    return app.IdleReleases() == before + 1;
  };
  app.Post([] {});
  app.ProcessMessages();
  const int before = app.IdleReleases();
  app.WaitForWork(milliseconds(20));  // ends before the release is due
  EXPECT_EQ(app.IdleReleases(), before);
  ASSERT_TRUE(releaseWithin(before));
  app.WaitForWork(2 * idle);  // no work since: nothing more to give back
  EXPECT_EQ(app.IdleReleases(), before + 1);

  std::atomic<bool> served{false};
  std::thread requester([&] { Application().Send([&] { served = true; }); });  // work too
  EXPECT_TRUE(test::PumpUntil([&] { return served.load(); }));
  requester.join();
  ASSERT_TRUE(releaseWithin(before + 1));
}

#ifndef _WIN32
// The C library's per-thread arenas would make a long run's memory grow with the threads it has
// had (every launch order has one): once initialised, threads allocating at the same time share
// one arena. (Windows has one process heap; the sanitizers bring allocators of their own.)
TEST_F(AppTest, ThreadsAllocatingAtOnceShareOneArena) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator replaces the C library's";
#else
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) GTEST_SKIP() << "MALLOC_ARENA_MAX is set";
  constexpr int kThreads = 16;
  std::atomic<int> holding{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      std::vector<void*> blocks;
      for (int j = 0; j < 64; ++j) blocks.push_back(std::malloc(4096));
      ++holding;
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (void* block : blocks) std::free(block);
    });
  }
  while (holding.load() < kThreads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  malloc_info(0, out);
  std::fclose(out);
  release.store(true);
  for (auto& thread : threads) thread.join();
  const std::string info(text, size);
  std::free(text);
  int heaps = 0;
  for (std::size_t at = info.find("<heap nr="); at != std::string::npos;
       at = info.find("<heap nr=", at + 1)) {
    ++heaps;
  }
  EXPECT_EQ(heaps, 1) << info.substr(0, 400);
#endif
}

long ResidentKiB() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  }
  std::fclose(status);
  return kib;
}

// Memory freed in the middle of the heap (blocks still held after it keep the C library from
// giving it back by itself) leaves the process when the idle release runs.
TEST_F(AppTest, TheIdleReleaseGivesFreedHeapPagesBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator replaces the C library's";
#else
  constexpr int kBlocks = 16384;  // 2312-byte blocks, an alarm block each: 37 MiB
  std::vector<char*> blocks;
  for (int i = 0; i < kBlocks; ++i) {
    blocks.push_back(new char[2312]);
    std::fill(blocks.back(), blocks.back() + 2312, static_cast<char>(i));
  }
  for (int i = 0; i < kBlocks; ++i) {
    if (i % 64 == 63) continue;  // kept: the free space lies between held blocks
    delete[] blocks[i];
    blocks[i] = nullptr;
  }
  const long held = ResidentKiB();
  TApplication::ReleaseFreeMemory();
  const long released = ResidentKiB();
  for (char* block : blocks) delete[] block;
  ASSERT_GT(held, 0);
  EXPECT_LT(released, held - 20 * 1024) << "resident " << held << " KiB, then " << released;
#endif
}

TEST_F(AppTest, SigtermSetsTerminateFlag) {
  std::raise(SIGTERM);
  EXPECT_FALSE(Application().Terminated());  // only the message processing acts on it
  Application().ProcessMessages();
  EXPECT_TRUE(Application().Terminated());
}

// A quit sent to the process reaches the main thread's message processing while other threads
// wait in all kinds of places, and none of those threads takes it: they have it blocked, so it
// cannot sit pending in a thread that never looks at it.
TEST_F(AppTest, QuitSentToTheProcessIsTakenByTheMainThreadOnly) {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  bool blocked = false;
  std::thread waiting([&] {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    std::unique_lock lock(mutex);
    blocked = sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1 &&
              sigismember(&mask, SIGHUP) == 1;
    released.wait(lock, [&] { return release; });
  });
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_TRUE(test::PumpUntil([] { return Application().Terminated(); }));
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  waiting.join();
  EXPECT_TRUE(blocked);
}
#endif

TEST_F(AppTest, ErrorReportTextFollowsTheRunTimeFormat) {
  struct TCase {
    std::string message;
    std::string expectedTail;
  };
  for (const TCase& c :
       std::vector<TCase>{{"Invalid pipe name specified!", "Invalid pipe name specified!.|"},
                          {"ends with dot.", "ends with dot.|"},
                          {"", "|"}}) {
    std::string text = TApplication::ErrorReportText(Exception(c.message), "|");
    EXPECT_EQ(text.rfind("Exception Exception in module ", 0), 0u) << text;
    std::size_t at = text.find(" at ");
    ASSERT_NE(at, std::string::npos);
    std::string address = text.substr(at + 4, 8);
    EXPECT_EQ(address.find_first_not_of("0123456789ABCDEF"), std::string::npos) << text;
    EXPECT_EQ(text.substr(at + 12, 2), ".|");
    EXPECT_EQ(text.substr(at + 13), "|" + c.expectedTail);
  }
  std::string other = TApplication::ErrorReportText(apptest::EForeignFault("plain"), "\n");
  EXPECT_NE(other.find("Exception zrv::apptest::EForeignFault in module "), std::string::npos)
      << other;
  EXPECT_NE(other.find("plain.\n"), std::string::npos);
}

// A type's name as written in the source, whichever compiler built it: not mangled, and without
// the kind of type ("class ", "struct ") that Microsoft's compiler writes in front.
TEST_F(AppTest, AnExceptionsClassNameIsItsTypeAsWritten) {
  EXPECT_EQ(ExceptionClassName(Exception("x")), "Exception");
  EXPECT_EQ(ExceptionClassName(apptest::EForeignFault("x")), "zrv::apptest::EForeignFault");
  EXPECT_EQ(ExceptionClassName(apptest::EForeignClass("x")), "zrv::apptest::EForeignClass");
}

TEST_F(AppTest, ErrorReportNamesTheModuleOfTheRaiseSite) {
  std::string text = TApplication::ErrorReportText(Exception("x"), "\n");
  EXPECT_NE(text.find(" in module app_tests"), std::string::npos) << text;
  EXPECT_EQ(text.find(" at 00000000."), std::string::npos) << text;
}

}  // namespace
}  // namespace zrv
