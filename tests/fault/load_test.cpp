// Load: a burst of orders against the real agent, and many clients on the per-user pipe of an
// order hub in this process (where the server's own count of clients can be watched).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "orders/DatMod.h"
#include "tests/fault/fault_fixture.h"

namespace zrv {
namespace {

using namespace std::chrono_literals;
using test::FaultTest;
using test::TFakeRunAsServer;
using test::TScratchDir;

// Pumps in slices of `slice` and looks at `done` between them (for checks that read files).
bool PumpUntilEvery(const std::function<bool()>& done, std::chrono::milliseconds slice,
                    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    test::PumpFor(slice);
  }
  return true;
}

// Like PumpUntilEvery, but the limit holds between steps of `progress`: a slow machine that keeps
// moving is waited for, one that stands still for `stall` fails.
bool PumpWhileMoving(const std::function<bool()>& done, const std::function<long()>& progress,
                     std::chrono::milliseconds slice, std::chrono::milliseconds stall) {
  long last = progress();
  auto deadline = std::chrono::steady_clock::now() + stall;
  while (!done()) {
    const long now = progress();
    if (now != last) {
      last = now;
      deadline = std::chrono::steady_clock::now() + stall;
    }
    if (std::chrono::steady_clock::now() >= deadline) return done();
    test::PumpFor(slice);
  }
  return true;
}

// A burst of command orders, each starting the tiny program with a marker of its own. None is
// lost and none runs twice: as many markers as launchers, as many as orders. Every launcher is
// reaped by a later order, and the agent's memory stays bounded.
TEST_F(FaultTest, BurstOfOrdersIsLaunchedExactlyOnceEachAndReaped) {
  const int orders = test::Scaled(10000, 2000);
  TScratchDir dir;
  TFakeRunAsServer server;
  auto agent = StartWrappedAgent();
  ASSERT_TRUE(
      test::PumpUntil([&] { return server.received.size() == 1 && server.BothConnected(); }));
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < orders; ++i) {
    server.SendOrder(
        test::ShortCommandOrder(test::TinyTouchCommandLine(dir.File(std::to_string(i)))));
  }
  // However slow the build (sanitizers, Wine), the burst must keep moving.
  ASSERT_TRUE(PumpWhileMoving(
      [&] { return static_cast<int>(dir.Count()) == orders && CountTrace("Launcher ") == orders; },
      [&] { return static_cast<long>(dir.Count()) + CountTrace("Launcher "); }, 50ms,
      test::kWaitLimit))
      << dir.Count() << " markers, " << CountTrace("Launcher ") << " launchers done of " << orders
      << "\n"
      << AgentOutput();
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(CountTrace("New launcher "), orders);

  // One more order reaps every launcher of the burst.
  server.SendOrder(test::ShortCommandOrder(test::TinyTouchCommandLine(dir.File("last"))));
  ASSERT_TRUE(PumpUntilEvery([&] { return dir.Count() == static_cast<std::size_t>(orders) + 1; },
                             20ms, test::kWaitLimit));
  ASSERT_TRUE(PumpUntilEvery([&] { return CountTrace("Launcher ") == orders + 1; }, 20ms,
                             test::kWaitLimit));
  const int reaped = CountTrace("A reference to terminated launcher ");
  EXPECT_EQ(reaped, orders);

  const std::optional<long> peak = test::ResidentKiB(agent->Id(), "VmHWM:");
  if (peak && !test::kSanitized && !Wrapped()) {
    // Orders are a few hundred bytes; a launcher holds some 20 KiB and a thread while it runs.
    EXPECT_LE(*peak, 32 * 1024) << "KiB resident at most";
  }
  std::printf("orders sent %d, launched %d, reaped %d, in %.1f s; agent's peak VmHWM %ld KiB\n",
              orders, static_cast<int>(dir.Count()) - 1, reaped, seconds, peak.value_or(-1));
  QuitAndExpectZero(*agent);
}

// The session ends while a burst of command orders is launched: launchers wait in their requests
// that process messages on the main thread, and the end is met inside those. The agent still
// frees everything and ends with 0, round after round.
TEST_F(FaultTest, SessionEndDuringABurstOfCommandOrdersEndsTheAgent) {
  const int rounds = test::Scaled(4, 2);
  const int orders = test::Scaled(200, 50);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TScratchDir dir;
    TFakeRunAsServer server;
    const int launchedBefore = CountTrace("New launcher ");
    auto agent = StartWrappedAgent();
    ASSERT_TRUE(test::PumpUntil([&] { return server.BothConnected(); }));
    for (int i = 0; i < orders; ++i) {
      server.SendOrder(
          test::ShortCommandOrder(test::TinyTouchCommandLine(dir.File(std::to_string(i)))));
    }
    ASSERT_TRUE(test::PumpUntil(
        [&] { return CountTrace("New launcher ") - launchedBefore >= orders / 4; }));
    ASSERT_TRUE(agent->EndSession());
    EXPECT_EQ(WaitExitPumping(*agent), std::optional<int>(0)) << AgentOutput();
  }
}

// The session ends while orders keep arriving every few milliseconds: once the end is held, no
// new order is taken up before it, so the agent ends within a second however long the stream
// goes on (the sanitizer builds and Wine get more time, their process starts being slower).
TEST_F(FaultTest, SessionEndDuringASteadyStreamOfOrdersEndsTheAgentWithinASecond) {
  const auto limit = (test::kUnderWine || test::kSanitized) ? 3000ms : 1000ms;
  TScratchDir dir;
  TFakeRunAsServer server;
  auto agent = StartWrappedAgent();
  ASSERT_TRUE(test::PumpUntil([&] { return server.BothConnected(); }));
  int sent = 0;
  const auto sendFor = [&](std::chrono::milliseconds span, const std::function<bool()>& stop) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end && !stop()) {
      server.SendOrder(
          test::ShortCommandOrder(test::TinyTouchCommandLine(dir.File(std::to_string(sent++)))));
      test::PumpUntil([] { return false; }, 3ms);
    }
  };
  sendFor(300ms, [] { return false; });
  ASSERT_TRUE(agent->EndSession());
  const auto ended = std::chrono::steady_clock::now();
  sendFor(limit + 2000ms, [&] { return !agent->Running(); });
  EXPECT_EQ(WaitExitPumping(*agent), std::optional<int>(0)) << AgentOutput();
  EXPECT_LT(std::chrono::steady_clock::now() - ended, limit + 100ms) << sent << " orders sent";
}

// Thousands of threads wait on the main thread at once, each with work that processes messages
// itself (what a launcher's PumpMessages is). Serving them nests only a few levels deep, not one
// level per waiting thread, and every one of them gets through.
TEST(MainThreadLoad, ManyThreadsWaitingWithWorkThatProcessesMessagesNestBoundedly) {
  Application().ResetForTesting();
  constexpr int kThreads = 2000;
  std::atomic<int> asking{0};
  int served = 0;
  std::uintptr_t lowest = UINTPTR_MAX;
  std::uintptr_t highest = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      ++asking;
      Application().Send([&] {
        // Where this level's frame lies: the address of a local of it.
        volatile char marker = 0;
        const auto frame = reinterpret_cast<std::uintptr_t>(&marker);
        lowest = std::min(lowest, frame);
        highest = std::max(highest, frame);
        ++served;
        Application().ProcessMessages();
      });
    });
  }
  ASSERT_TRUE(test::PumpUntil([&] { return served == kThreads; }));
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(asking.load(), kThreads);
  // A level is well under a kilobyte; one per thread would be hundreds of kilobytes.
  EXPECT_LT(highest - lowest, 64u * 1024u) << "bytes of main-thread stack between levels";
}

// An order hub in this process serving its per-user pipe under a name of its own, with alarm
// blocks waiting for every id a test asks for. Each block carries its id as its launcher id.
class PerUserPipeLoad : public testing::Test {
 protected:
  void SetUp() override {
    Application().ResetForTesting();
    dm_ = std::make_unique<TDM>();
    dm_->AlarmTestPipeIA->SetPipeName(test::UniqueName("ZRV_FaultIA_"));
    dm_->AlarmTestPipeIA->SetActive(true);
  }
  void TearDown() override {
    dm_.reset();
    Application().ResetForTesting();
  }
  void Hold(std::uint32_t id) {
    auto item = std::make_unique<TBroadcastItem>();
    item->ThreadID = id;
    item->Size = kAlarmBlockSize;
    TAlarmBlock block{};
    SetLauncherId(block, id);
    std::memcpy(item->Data, &block, sizeof block);
    dm_->BroadcastList->Add(item.release());
  }

  // A client that keeps the ids of the blocks it received.
  struct TClient {
    explicit TClient(const std::string& pipeName) {
      pipe.SetServerAccount(CurrentUserName());
      pipe.SetPipeName(pipeName);
      pipe.OnPipeMessage = [this](void*, std::uint32_t, TStream& s) {
        TAlarmBlock block{};
        if (DecodeAlarmBlock(s.Bytes().data(), s.Size(), block)) ids.push_back(LauncherIdOf(block));
      };
    }
    bool Got(std::uint32_t id) const { return std::find(ids.begin(), ids.end(), id) != ids.end(); }
    TPipeClient pipe;
    std::vector<std::uint32_t> ids;
  };
  std::unique_ptr<TClient> NewClient() {
    return std::make_unique<TClient>(dm_->AlarmTestPipeIA->PipeName());
  }

  std::unique_ptr<TDM> dm_;
};

// 150 clients: 102 are served at once; the rest wait (connected but not taken on, or not
// connected at all where the system holds no waiting clients) and are served once room is made.
// None is lost, and the server never holds more than 102.
TEST_F(PerUserPipeLoad, ClientsBeyondTheLimitAreServedLaterAndNoneIsLost) {
  constexpr int kClients = 150;
  for (std::uint32_t id = 1; id <= kClients; ++id) Hold(id);
  std::vector<std::unique_ptr<TClient>> clients;
  std::vector<bool> asked(kClients, false);
  int most = 0;
  auto served = [&] {
    most = std::max(most, dm_->AlarmTestPipeIA->ClientCount());
    int n = 0;
    for (int i = 0; i < kClients; ++i) n += clients[i]->Got(i + 1) ? 1 : 0;
    return n;
  };
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(NewClient());
    // Past the limit a client may find no free instance: it tries again below.
    if (i < TPipeServer::kMaxClients
            ? test::PumpUntil([&] { return clients[i]->pipe.Connect(1000); })
            : clients[i]->pipe.Connect(100)) {
      const auto request = EncodeAlarmRequest(i + 1);
      clients[i]->pipe.Write(request.data(), request.size());
      asked[i] = true;
    }
    test::PumpFor(1ms);
  }
  ASSERT_TRUE(test::PumpUntil([&] { return served() == TPipeServer::kMaxClients; }));
  test::PumpFor(300ms);
  EXPECT_EQ(served(), TPipeServer::kMaxClients);
  EXPECT_EQ(dm_->AlarmTestPipeIA->ClientCount(), TPipeServer::kMaxClients);
  for (int i = TPipeServer::kMaxClients; i < kClients; ++i) EXPECT_TRUE(clients[i]->ids.empty());

  // The served ones leave; the others are taken on (or connect now) and are served.
  for (int i = 0; i < TPipeServer::kMaxClients; ++i) clients[i]->pipe.Disconnect(true);
  // One attempt per pass: a connection is taken on only while the main thread processes
  // messages, and a waiting attempt holds the main thread.
  ASSERT_TRUE(test::PumpUntil([&] {
    for (int i = TPipeServer::kMaxClients; i < kClients; ++i) {
      if (asked[i]) continue;
      if (clients[i]->pipe.Connect(100)) {
        const auto request = EncodeAlarmRequest(i + 1);
        clients[i]->pipe.Write(request.data(), request.size());
        asked[i] = true;
      }
      break;
    }
    return served() == kClients;
  })) << served()
      << " of " << kClients << " served";
  EXPECT_EQ(dm_->BroadcastList->Count(), 0u);
  EXPECT_EQ(most, TPipeServer::kMaxClients);
  std::printf("clients: %d, held at once: %d, served: %d\n", kClients, most, served());
}

// Connect, ask, get the block, disconnect: again and again. Every request is answered once, the
// server lets every connection go, and the process's descriptors and threads stay flat.
TEST_F(PerUserPipeLoad, ConnectRequestDisconnectCycles) {
  const int cycles = test::kUnderWine && !test::LongTests() ? 300 : 1000;
  for (int id = 1; id <= cycles; ++id) Hold(id);
  std::optional<int> fdsWarm;
  std::optional<long> threadsWarm;
  for (int i = 0; i < cycles; ++i) {
    auto client = NewClient();
    ASSERT_TRUE(test::PumpUntil([&] { return client->pipe.Connect(1000); })) << "cycle " << i;
    const auto request = EncodeAlarmRequest(i + 1);
    client->pipe.Write(request.data(), request.size());
    ASSERT_TRUE(test::PumpUntil([&] { return client->Got(i + 1); })) << "cycle " << i;
    EXPECT_EQ(client->ids.size(), 1u);
    client->pipe.Disconnect(true);
    if (i == 99) {
      ASSERT_TRUE(test::PumpUntil([&] { return dm_->AlarmTestPipeIA->ClientCount() == 0; }));
      fdsWarm = test::DescriptorCount(test::SelfId());
      threadsWarm = test::ResidentKiB(test::SelfId(), "Threads:");
    }
  }
  ASSERT_TRUE(test::PumpUntil([&] { return dm_->AlarmTestPipeIA->ClientCount() == 0; }));
  EXPECT_EQ(dm_->BroadcastList->Count(), 0u);
  const std::optional<int> fds = test::DescriptorCount(test::SelfId());
  const std::optional<long> threads = test::ResidentKiB(test::SelfId(), "Threads:");
  if (fds && fdsWarm) {
    EXPECT_LE(*fds, *fdsWarm + 2);
  }
  if (threads && threadsWarm) {
    EXPECT_LE(*threads, *threadsWarm + 2);
  }
  std::printf("cycles: %d, descriptors %d -> %d, threads %ld -> %ld\n", cycles,
              fdsWarm.value_or(-1), fds.value_or(-1), threadsWarm.value_or(-1),
              threads.value_or(-1));
}

}  // namespace
}  // namespace zrv
