// The main thread's wait: every kind of main-thread work ends it, nothing queued is slept through,
// and a session end met while agent work runs on the main thread is held until that work has
// returned. The same tests run natively and under Wine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/app/app.h"
#include "platform/app/thread.h"
#include "tests/support/test_support.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace zrv {
namespace {

using namespace std::chrono_literals;

// A thread whose body is a lambda.
class TBodyThread : public TThread {
 public:
  explicit TBodyThread(std::function<void(TBodyThread&)> body) : body_(std::move(body)) {}
  ~TBodyThread() override { WaitFor(); }
  using TThread::Synchronize;

 protected:
  void Execute() override { body_(*this); }

 private:
  std::function<void(TBodyThread&)> body_;
};

// Ends a wait that nothing else ends, after the test's wait limit, and says so: a wait that
// missed its work then fails the test instead of hanging it.
class TWatchdog {
 public:
  TWatchdog()
      : thread_([this] {
          const auto deadline = std::chrono::steady_clock::now() + test::kWaitLimit;
          while (!stop_.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
          if (stop_.load()) return;
          fired_.store(true);
          Application().Wake();
        }) {}
  ~TWatchdog() {
    stop_.store(true);
    thread_.join();
  }
  TWatchdog(const TWatchdog&) = delete;
  TWatchdog& operator=(const TWatchdog&) = delete;
  bool Fired() const { return fired_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

struct TSessionEnded {};

class WaitTest : public testing::Test {
 protected:
  void SetUp() override {
    Application().ResetForTesting();
    Application().ProcessMessages();  // nothing left over from earlier tests
    Application().ResetForTesting();
  }
  void TearDown() override {
    Application().SetOnSessionEnd(nullptr);
    Application().ResetForTesting();
  }
};

// Each kind of work, queued by another thread while the main thread waits without a time limit.
TEST_F(WaitTest, EveryKindOfWorkEndsAWaitWithoutTimeLimit) {
  struct TCase {
    const char* name;
    std::function<void()> queue;  // runs on another thread
  };
  std::atomic<int> ran{0};
  const TCase cases[] = {
      {"posted message", [&] { Application().Post([&] { ++ran; }); }},
      {"synchronous request", [&] { Application().Send([&] { ++ran; }); }},
      {"wake", [] { Application().Wake(); }},
      {"quit", [] { Application().PostQuit(); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    Application().ResetForTesting();
    std::atomic<bool> queued{false};
    TWatchdog watchdog;
    std::thread other([&] {
      std::this_thread::sleep_for(20ms);  // most often the main thread waits by now
      queued.store(true);
      c.queue();
    });
    while (!queued.load()) Application().WaitForWork(std::nullopt);
    EXPECT_FALSE(watchdog.Fired());
    // The synchronous request's sender waits until the main thread serves it.
    Application().ProcessMessages();
    other.join();
  }
  EXPECT_EQ(ran.load(), 2);
  EXPECT_TRUE(Application().Terminated());  // the quit was taken by the message processing
}

TEST_F(WaitTest, WorkQueuedBeforeTheWaitEndsItAtOnce) {
  TWatchdog watchdog;
  int ran = 0;
  Application().Post([&] { ++ran; });
  Application().WaitForWork(std::nullopt);
  EXPECT_FALSE(watchdog.Fired());
  Application().ProcessMessages();
  EXPECT_EQ(ran, 1);
}

TEST_F(WaitTest, TheEndOfAThreadEndsTheWaitForIt) {
  TWatchdog watchdog;
  TBodyThread thread([](TBodyThread&) { std::this_thread::sleep_for(20ms); });
  thread.Start();
  thread.WaitFor();
  EXPECT_TRUE(thread.Finished());
  EXPECT_FALSE(watchdog.Fired());
}

TEST_F(WaitTest, AWaitWithATimeLimitEndsWithoutWork) {
  Application().WaitForWork(10ms);
  Application().WaitForRequest(10ms);
  SUCCEED();
}

// A burst of posted messages and requests from several threads while the main thread alternates
// between processing and waiting: nothing is slept through.
TEST_F(WaitTest, NothingQueuedIsSleptThroughInABurst) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::atomic<int> posted{0};
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if ((i + t) % 2 == 0) {
          Application().Post([&] { ++posted; });
        } else {
          Application().Send([&] { ++served; });
        }
      }
    });
  }
  TWatchdog watchdog;
  for (;;) {
    Application().ProcessMessages();
    if (posted.load() + served.load() == kThreads * kEach || watchdog.Fired()) break;
    Application().WaitForWork(std::nullopt);
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(watchdog.Fired());
  EXPECT_EQ(posted.load() + served.load(), kThreads * kEach);
}

// What a launcher's message pumping does when the session ends meanwhile: the exit must not run
// inside the launcher's request (it would wait for that launcher), but once the request returned.
TEST_F(WaitTest, SessionEndMetInsideARequestIsCarriedOutWhenTheRequestHasReturned) {
  std::atomic<bool> requestReturned{false};
  std::atomic<bool> endedInside{false};
  bool ended = false;
  Application().SetOnSessionEnd([&] {
    endedInside.store(!requestReturned.load());
    throw TSessionEnded{};
  });
  TBodyThread launcher([&](TBodyThread& self) {
    self.Synchronize([&] {
      Application().SessionEndRequested();
      Application().ProcessMessages();  // nested: must hold it
      requestReturned.store(true);
    });
  });
  launcher.Start();
  try {
    test::PumpUntil([&] { return false; }, test::kWaitLimit);
  } catch (const TSessionEnded&) {
    ended = true;
  }
  EXPECT_TRUE(ended);
  EXPECT_FALSE(endedInside.load());
  EXPECT_TRUE(requestReturned.load());
  launcher.WaitFor();
}

// The same met inside posted work that waits for a thread (a handler freeing a launcher).
TEST_F(WaitTest, SessionEndMetInsidePostedWorkIsCarriedOutAfterIt) {
  bool workReturned = false;
  bool endedInside = false;
  bool ended = false;
  Application().SetOnSessionEnd([&] {
    endedInside = !workReturned;
    throw TSessionEnded{};
  });
  Application().Post([&] {
    TBodyThread thread(
        [](TBodyThread& self) { self.Synchronize([] { Application().SessionEndRequested(); }); });
    thread.Start();
    thread.WaitFor();
    Application().ProcessMessages();  // nested again: still held
    workReturned = true;
  });
  try {
    test::PumpUntil([&] { return false; }, test::kWaitLimit);
  } catch (const TSessionEnded&) {
    ended = true;
  }
  EXPECT_TRUE(ended);
  EXPECT_FALSE(endedInside);
}

// Once the end is held, processing nested in the running work starts nothing new: work posted
// after the end (orders that keep arriving) never runs before it.
TEST_F(WaitTest, SessionEndHeldStartsNoNewWorkInNestedProcessing) {
  bool ended = false;
  bool laterRan = false;
  bool endedBeforeReturn = false;
  bool workReturned = false;
  Application().SetOnSessionEnd([&] {
    endedBeforeReturn = !workReturned;
    throw TSessionEnded{};
  });
  Application().Post([&] {
    Application().SessionEndRequested();  // held: work is running
    Application().Post([&] { laterRan = true; });
    Application().ProcessMessages();  // nested: must start nothing
    workReturned = true;
  });
  try {
    test::PumpUntil([&] { return false; }, test::kWaitLimit);
  } catch (const TSessionEnded&) {
    ended = true;
  }
  EXPECT_TRUE(ended);
  EXPECT_FALSE(endedBeforeReturn);
  EXPECT_FALSE(laterRan) << "work that came after the session end ran before it";
}

TEST_F(WaitTest, SessionEndAtTheOutermostLevelIsCarriedOutAtOnce) {
  bool ended = false;
  Application().SetOnSessionEnd([] { throw TSessionEnded{}; });
  try {
    Application().SessionEndRequested();
  } catch (const TSessionEnded&) {
    ended = true;
  }
  EXPECT_TRUE(ended);
}

// The exit's own clean-up processes messages (the per-user server's deactivation); a session end
// met there, held or repeated, must not start the exit again inside it.
TEST_F(WaitTest, SessionEndRunsOnceEvenWhenItsCleanUpMeetsAnother) {
  int runs = 0;
  Application().SetOnSessionEnd([&] {
    if (++runs > 1) throw TSessionEnded{};
    Application().SessionEndRequested();
    Application().ProcessMessages();
    throw TSessionEnded{};
  });
  EXPECT_THROW(Application().SessionEndRequested(), TSessionEnded);
  EXPECT_EQ(runs, 1);
}

#ifdef _WIN32
// The application's hidden window: the one of this process's main thread.
HWND OwnApplicationWindow() {
  HWND window = nullptr;
  while ((window = FindWindowExA(nullptr, window, "ZRVAgentApplicationWindow", nullptr)) !=
         nullptr) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process == GetCurrentProcessId()) return window;
  }
  return nullptr;
}

// The system asks whether the session may end while the main thread waits for a thread (a stop
// waiting for a launcher in its readiness wait): the question is answered during the wait, and
// nothing posted runs there.
TEST_F(WaitTest, MessagesSentToTheWindowAreAnsweredWhileWaitingForAThread) {
  HWND window = OwnApplicationWindow();
  ASSERT_NE(window, nullptr);
  LRESULT sent = 0;
  DWORD_PTR answer = 0;
  Application().PostQuit();  // posted: must stay queued through the wait
  TBodyThread asking([&](TBodyThread&) {
    sent = SendMessageTimeoutA(window, WM_QUERYENDSESSION, 0, 0, SMTO_ABORTIFHUNG, 10000, &answer);
  });
  asking.Start();
  asking.WaitFor();
  EXPECT_NE(sent, 0);
  EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE));
  EXPECT_FALSE(Application().Terminated());
  Application().ProcessMessages();
  EXPECT_TRUE(Application().Terminated());
}
#endif

}  // namespace
}  // namespace zrv
