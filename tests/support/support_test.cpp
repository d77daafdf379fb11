// The test support itself: the resource count behind the leak check sees what a test holds
// (threads, descriptors or handles) and forgets what ended; the raw peers' two ways of waiting
// speak to each other; the probes see a server come and go.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "tests/support/leak_check.h"
#include "tests/support/process.h"
#include "tests/support/raw_peer.h"
#include "tests/support/resources.h"
#include "tests/support/test_support.h"

ZRV_CHECK_LEAKS_AFTER_EACH_TEST();

namespace zrv::test {
namespace {

// A program that cannot be started says why, and a lasting reason is not tried again.
TEST(TestProcessTest, AStartThatCannotWorkSaysTheSystemsReasonAtOnce) {
  const std::string missing = TempPath("zrv_no_such_program");
  try {
    TTestProcess process(missing, {});
    FAIL() << "a missing program started";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("cannot start " + missing + ": "), std::string::npos) << text;
    EXPECT_GT(text.size(), ("cannot start " + missing + ": , 1 try").size()) << "no reason given";
    EXPECT_NE(text.find(", 1 try"), std::string::npos) << "a lasting failure was tried again";
  }
}

// Something a test could leave behind, held until `Release`.
struct TLeftover {
  const char* what;
  std::function<void()> hold;
  std::function<void()> release;
};

TEST(ResourcesTest, WhatIsHeldIsToldAndWhatEndedIsNot) {
  std::atomic<bool> stop{false};
  std::thread thread;
  std::unique_ptr<TRawServer> server;
  const TLeftover leftovers[] = {
      {"thread", [&] { thread = std::thread([&] { WaitUntil([&] { return stop.load(); }); }); },
       [&] {
         stop = true;
         thread.join();
       }},
      {"descriptor or handle", [&] { server = TRawServer::Create(UniqueName("zrv_support_")); },
       [&] { server.reset(); }},
  };
  for (const TLeftover& leftover : leftovers) {
    SCOPED_TRACE(leftover.what);
    const TResources before = CurrentResources();
    leftover.hold();
    const TResources held = CurrentResources();
    EXPECT_TRUE(!NewResources(before, held).empty() || held.handleCount > before.handleCount)
        << held.handleCount;
    leftover.release();
    EXPECT_TRUE(PumpUntil(
        [&] {
          const TResources now = CurrentResources();
          return NewResources(before, now).empty() && now.handleCount <= before.handleCount;
        },
        kLeakWait))
        << NewResources(before, CurrentResources());
  }
}

// A peer thread echoes each message with the blocking calls, whichever way its server was made
// and whichever way the main thread's client connected.
TEST(RawPeerTest, BothWaysOfWaitingSpeakToEachOther) {
  struct TWay {
    bool blockingServer;
    bool blockingClient;
  };
  for (const TWay way :
       {TWay{false, false}, TWay{false, true}, TWay{true, false}, TWay{true, true}}) {
    SCOPED_TRACE(std::to_string(way.blockingServer) + std::to_string(way.blockingClient));
    const std::string name = UniqueName("zrv_support_");
    auto server = way.blockingServer ? TRawServer::CreateBlocking(name) : TRawServer::Create(name);
    ASSERT_NE(server, nullptr);
    std::thread echo([&] {
      std::unique_ptr<TRawEnd> end = server->AcceptBlocking();
      std::vector<std::uint8_t> buffer(65536);
      long size;
      while (end && (size = end->ReceiveBlocking(buffer)) > 0) {
        if (!end->SendBlocking(buffer.data(), static_cast<std::size_t>(size))) break;
      }
    });
    auto client = way.blockingClient ? RawConnectBlocking(name) : RawConnect(name);
    ASSERT_NE(client, nullptr);
    for (std::size_t size : {1u, 4u, 2312u, 17669u, 65536u}) {
      const TMessage message = Pattern(size, static_cast<std::uint32_t>(size));
      if (way.blockingClient) {
        ASSERT_TRUE(client->SendBlocking(message.data(), message.size()));
        std::vector<std::uint8_t> reply(65536);
        ASSERT_EQ(client->ReceiveBlocking(reply), static_cast<long>(size));
        reply.resize(size);
        EXPECT_EQ(reply, message);
      } else {
        ASSERT_TRUE(client->Send(message));
        EXPECT_EQ(client->Receive(), std::optional<TMessage>(message));
      }
    }
    client.reset();  // the echo thread sees the end and goes
    echo.join();
  }
}

TEST(RawPeerTest, TheProbesSeeAServerComeAndGo) {
  const std::string name = UniqueName("zrv_support_");
  EXPECT_FALSE(PipeExists(name));
  EXPECT_FALSE(RawConnectOnce(name));
  auto server = TRawServer::Create(name);
  ASSERT_NE(server, nullptr);
  EXPECT_TRUE(PipeExists(name));
  EXPECT_TRUE(RawConnectOnce(name));
  server.reset();
  EXPECT_FALSE(PipeExists(name));
}

}  // namespace
}  // namespace zrv::test
