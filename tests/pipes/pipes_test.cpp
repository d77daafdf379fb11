// TPipeClient and TPipeServer against raw peers (the system's own pipe calls) and each other.
// The same sources run on Linux and, cross-built, on Windows under Wine.
#include "platform/pipes/pipes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/app/app.h"
#include "platform/os/user.h"
#include "platform/pipes/pipes_internal.h"
#include "platform/pipes/send_retry.h"
#ifdef _WIN32
#include "platform/os/system_text_win.h"
#endif
#include "tests/support/leak_check.h"
#include "tests/support/raw_peer.h"
#include "tests/support/test_support.h"

// Every pipe test (of this file and the platform's own) ends with all its threads and
// descriptors or handles gone.
ZRV_CHECK_LEAKS_AFTER_EACH_TEST();

namespace zrv {
namespace {

using namespace std::chrono_literals;
using test::kWaitLimit;
using test::Pattern;
using test::TMessage;
using test::TRawEnd;
using test::TRawServer;

// How long a test watches for something that must not happen.
constexpr std::chrono::milliseconds kQuiet{150};

TMessage Text(const std::string& text) { return TMessage(text.begin(), text.end()); }

// Records every delivered message.
class TInbox {
 public:
  struct TItem {
    void* sender;
    std::uint32_t pipe;
    TMessage bytes;
  };

  TOnPipeMessage Handler() {
    return [this](void* sender, std::uint32_t pipe, TStream& stream) {
      EXPECT_EQ(stream.Position(), 0u);
      TMessage bytes(stream.Size());
      EXPECT_EQ(stream.Read(bytes.data(), bytes.size()), bytes.size());
      items.push_back({sender, pipe, std::move(bytes)});
    };
  }
  bool WaitFor(std::size_t count) {
    return test::PumpUntil([&] { return items.size() >= count; });
  }
  bool Has(const TMessage& bytes) const {
    return std::any_of(items.begin(), items.end(),
                       [&](const TItem& i) { return i.bytes == bytes; });
  }

  std::vector<TItem> items;
};

TPipeTimings QuickTimings() {
  TPipeTimings timings;
  timings.deactivateWaitMs = 5000;
  timings.createRetryMs = 20;
  return timings;
}

class PipesTest : public testing::Test {
 protected:
  void SetUp() override {
    Application().ResetForTesting();
    name_ = test::UniqueName("zrv_pipes_");
  }

  // A client of pipe name_ that trusts servers of our own account.
  std::unique_ptr<TPipeClient> NewClient(TInbox& inbox) {
    auto client = std::make_unique<TPipeClient>();
    client->SetPipeName(name_);
    client->SetServerAccount(os::UserName());
    client->OnPipeMessage = inbox.Handler();
    return client;
  }
  std::unique_ptr<TPipeServer> NewServer(TInbox& inbox) {
    auto server = std::make_unique<TPipeServer>(QuickTimings());
    server->SetPipeName(name_);
    server->OnPipeMessage = inbox.Handler();
    return server;
  }
  // Our client of pipe name_ (delivering to `inbox`) connected to a raw server of that name, and
  // the raw server's end of the connection: null, with the failure reported, when it was not made.
  struct TRawLink {
    std::unique_ptr<TRawServer> raw;
    std::unique_ptr<TPipeClient> client;
    std::unique_ptr<TRawEnd> end;
  };
  TRawLink ConnectToRawServer(TInbox& inbox) {
    TRawLink link{TRawServer::Create(name_), NewClient(inbox), nullptr};
    EXPECT_NE(link.raw, nullptr);
    if (link.raw == nullptr) return link;
    const bool connected = link.client->Connect(1000);
    EXPECT_TRUE(connected);
    if (connected) link.end = link.raw->Accept();
    return link;
  }
  // Connects a raw client and waits until `server` has registered it.
  std::unique_ptr<TRawEnd> ConnectRegistered(TPipeServer& server) {
    int before = server.ClientCount();
    auto end = test::RawConnect(name_);
    EXPECT_NE(end, nullptr);
    EXPECT_TRUE(test::PumpUntil([&] { return server.ClientCount() == before + 1; }));
    return end;
  }
  bool ConnectWithin(TPipeClient& client) {
    return test::PumpUntil([&] { return client.Connect(100); });
  }

  std::string name_;
};

std::vector<std::size_t> MessageSizes() {
  return {1, 4, 2312, 17669, 65535, 65536, test::LargeMessageSize()};
}

TEST_F(PipesTest, PipeNameRulesAreTheSameForClientAndServer) {
  struct TCase {
    std::string name;
    bool valid;
  };
  const TCase cases[] = {{"", false},
                         {std::string(63, 'n'), true},
                         {std::string(64, 'n'), false},
                         {"a\\b", false},
                         // A per-user pipe's name, written out: the rule is checked on it.
                         {"ZRV_AlarmTestIA_someone", true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE("name of " + std::to_string(c.name.size()) + " characters: " + c.name);
    EXPECT_EQ(IsValidPipeName(c.name), c.valid);
    TPipeClient client;
    TPipeServer server;
    client.SetPipeName("before");
    server.SetPipeName("before");
    if (c.valid) {
      client.SetPipeName(c.name);
      server.SetPipeName(c.name);
      EXPECT_EQ(client.PipeName(), c.name);
      EXPECT_EQ(server.PipeName(), c.name);
      continue;
    }
    for (auto set : {std::function<void()>([&] { client.SetPipeName(c.name); }),
                     std::function<void()>([&] { server.SetPipeName(c.name); })}) {
      try {
        set();
        ADD_FAILURE() << "accepted";
      } catch (const EPipeException& e) {
        EXPECT_STREQ(e.what(), "Invalid pipe name specified!");
        EXPECT_STREQ(e.ClassName(), "EPipeException");
      }
    }
    EXPECT_EQ(client.PipeName(), "before");
    EXPECT_EQ(server.PipeName(), "before");
  }
}

TEST_F(PipesTest, PropertiesCannotChangeWhileConnectedOrActive) {
  TInbox inbox;
  auto server = NewServer(inbox);
  server->SetActive(true);
  auto client = NewClient(inbox);
  ASSERT_TRUE(ConnectWithin(*client));

  auto expectRefused = [](const std::function<void()>& change, const char* text) {
    try {
      change();
      ADD_FAILURE() << "changed";
    } catch (const EPipeException& e) {
      EXPECT_STREQ(e.what(), text);
    }
  };
  const char kClientText[] = "Cannot change property when client is connected!";
  expectRefused([&] { client->SetPipeName("other"); }, kClientText);
  expectRefused([&] { client->SetServerName("."); }, kClientText);
  expectRefused([&] { server->SetPipeName("other"); },
                "Cannot change property while server is active!");
  EXPECT_EQ(client->PipeName(), name_);
  EXPECT_EQ(server->PipeName(), name_);

  client->Disconnect(true);
  server->SetActive(false);
  client->SetPipeName("other");
  client->SetServerName(".");
  server->SetPipeName("other");
  EXPECT_EQ(server->PipeName(), "other");
}

TEST_F(PipesTest, ConnectFailsAtOnceWhenNoSuchPipeExists) {
  TInbox inbox;
  auto client = NewClient(inbox);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client->Connect(static_cast<std::uint32_t>(kWaitLimit.count())));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWaitLimit);
  EXPECT_FALSE(client->Connected());
  EXPECT_FALSE(client->Write("x", 1));
}

TEST_F(PipesTest, ConnectWaitsForAFreePlaceOnlyAsLongAsAsked) {
  auto busy = test::TBusyServer::Create(name_);
  TInbox inbox;
  auto client = NewClient(inbox);
  EXPECT_FALSE(client->Connect(50));

  std::thread freer([&] {
    std::this_thread::sleep_for(200ms);
    busy->Free();
  });
  EXPECT_TRUE(client->Connect(static_cast<std::uint32_t>(kWaitLimit.count())));
  freer.join();
  EXPECT_TRUE(client->Connected());
  client->Disconnect(true);
}

// Whoever holds every instance of a server (any interactive user can, on Windows) must not stall
// the main thread: while Connect waits for room, posted work and other threads' requests run.
TEST_F(PipesTest, ConnectToABusyServerKeepsTheMainThreadServing) {
  auto busy = test::TBusyServer::Create(name_);
  TInbox inbox;
  auto client = NewClient(inbox);
  std::atomic<bool> connecting{false};
  std::atomic<int> postedRan{0};
  std::atomic<int> requestsServed{0};
  // The server makes room only once the requests have been served: until then Connect waits.
  std::thread asker([&] {
    while (!connecting.load()) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(10ms);
      Application().Post([&] { ++postedRan; });
      Application().Send([&] { ++requestsServed; });  // waits for the main thread
    }
    busy->Free();
  });
  connecting.store(true);
  const bool connected = client->Connect(static_cast<std::uint32_t>(kWaitLimit.count()));
  asker.join();
  EXPECT_TRUE(connected) << "the room made after the requests was not taken";
  EXPECT_EQ(requestsServed.load(), 5);
  EXPECT_TRUE(test::PumpUntil([&] { return postedRan.load() == 5; }));
  client->Disconnect(true);
}

// Messages of every size, from a raw peer to our component and back, one row for our client (its
// Write takes any size) and one for our server (its Broadcast refuses messages over 65535 bytes).
TEST_F(PipesTest, MessagesOfEverySizeArriveWholeBothWaysAndBroadcastTakesUpTo65535Bytes) {
  struct TCase {
    const char* name;
    bool ourServer;
  };
  for (const TCase c : {TCase{"our client", false}, TCase{"our server", true}}) {
    SCOPED_TRACE(c.name);
    TInbox inbox;
    TRawLink link;
    std::unique_ptr<TPipeServer> server;
    std::unique_ptr<TRawEnd> end;
    void* ours = nullptr;
    if (c.ourServer) {
      server = NewServer(inbox);
      server->SetActive(true);
      end = ConnectRegistered(*server);
      ours = server.get();
    } else {
      link = ConnectToRawServer(inbox);
      end = std::move(link.end);
      ours = link.client.get();
    }
    ASSERT_NE(end, nullptr);
    // What our component sends; false when it refused.
    const auto send = [&](const TMessage& message) {
      return c.ourServer ? server->Broadcast(message.data(), message.size())
                         : link.client->Write(message.data(), message.size());
    };
    const auto sendable = [&](std::size_t size) { return !c.ourServer || size <= 65535; };

    const std::vector<std::size_t> sizes = MessageSizes();
    for (std::uint32_t i = 0; i < sizes.size(); ++i) ASSERT_TRUE(end->Send(Pattern(sizes[i], i)));
    ASSERT_TRUE(inbox.WaitFor(sizes.size()));
    for (std::uint32_t i = 0; i < sizes.size(); ++i) {
      SCOPED_TRACE(sizes[i]);
      EXPECT_TRUE(inbox.items[i].bytes == Pattern(sizes[i], i));
      EXPECT_EQ(inbox.items[i].sender, ours);
      EXPECT_EQ(inbox.items[i].pipe, inbox.items[0].pipe);
    }

    for (std::uint32_t i = 0; i < sizes.size(); ++i) {
      TMessage message = Pattern(sizes[i], 100 + i);
      ASSERT_EQ(send(message), sendable(sizes[i])) << sizes[i];
    }
    for (std::uint32_t i = 0; i < sizes.size(); ++i) {
      if (!sendable(sizes[i])) continue;
      SCOPED_TRACE(sizes[i]);
      auto got = end->Receive();
      ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(*got == Pattern(sizes[i], 100 + i));
    }
    EXPECT_FALSE(end->Receive(kQuiet).has_value());  // nothing refused went out
  }
}

TEST_F(PipesTest, AnOversizeMessageFailsForItsSenderAloneAndTheConnectionGoesOn) {
  std::optional<std::size_t> oversize = test::OversizeMessageSize();
  if (!oversize) GTEST_SKIP() << "messages of any size go through here";
  TInbox inbox;
  auto [raw, client, end] = ConnectToRawServer(inbox);
  ASSERT_NE(end, nullptr);

  EXPECT_FALSE(end->Send(Pattern(*oversize, 1)));
  ASSERT_TRUE(end->Send(Text("after")));
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_TRUE(inbox.items[0].bytes == Text("after"));

  TMessage big = Pattern(*oversize, 2);
  EXPECT_TRUE(client->Write(big.data(), big.size()));  // queued; it cannot go out
  EXPECT_TRUE(client->Write("next", 4));
  auto got = end->Receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == Text("next"));
  EXPECT_TRUE(client->Connected());
}

// A send that the system refuses for a passing lack of resources (Linux ENOBUFS, Windows
// ERROR_NO_SYSTEM_RESOURCES; injected here) is tried again until it goes out: the alarm block
// and what follows it arrive in order, each once, and the connection stays up. Both directions.
TEST_F(PipesTest, ASendMetByAPassingShortageIsRetriedAndNothingIsLost) {
  for (int shortages : {1, 3, 12}) {
    SCOPED_TRACE(shortages);
    TInbox inbox;
    auto server = NewServer(inbox);
    server->SetActive(true);
    auto end = ConnectRegistered(*server);
    ASSERT_NE(end, nullptr);
    const TMessage block = Pattern(2312, static_cast<std::uint32_t>(shortages));
    pipes_detail::InjectedSendShortagesForTesting() = shortages;
    ASSERT_TRUE(server->Broadcast(block.data(), block.size()));
    ASSERT_TRUE(server->Broadcast("next", 4));
    test::PumpFor(kQuiet);  // blocks leave through the main thread's message processing
    auto first = end->Receive();
    auto second = end->Receive();
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_TRUE(*first == block);
    EXPECT_TRUE(*second == Text("next"));
    EXPECT_EQ(server->ClientCount(), 1);
    EXPECT_EQ(pipes_detail::InjectedSendShortagesForTesting().load(), 0);

    TInbox clientInbox;
    auto client = NewClient(clientInbox);
    end.reset();
    server.reset();
    auto raw = TRawServer::Create(name_);
    ASSERT_TRUE(client->Connect(1000));
    auto serverEnd = raw->Accept();
    ASSERT_NE(serverEnd, nullptr);
    pipes_detail::InjectedSendShortagesForTesting() = shortages;
    ASSERT_TRUE(client->Write(block.data(), block.size()));
    ASSERT_TRUE(client->Write("next", 4));
    test::PumpFor(kQuiet);
    first = serverEnd->Receive();
    second = serverEnd->Receive();
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_TRUE(*first == block);
    EXPECT_TRUE(*second == Text("next"));
    test::PumpFor(kQuiet);
    EXPECT_TRUE(client->Connected());
  }
}

TEST_F(PipesTest, EmptyMessagesGoOutButAreNeverDelivered) {
  TInbox clientInbox;
  auto [raw, client, end] = ConnectToRawServer(clientInbox);
  ASSERT_NE(end, nullptr);

  ASSERT_TRUE(end->Send({}));
  ASSERT_TRUE(end->Send(Text("x")));
  ASSERT_TRUE(clientInbox.WaitFor(1));
  test::PumpFor(kQuiet);
  ASSERT_EQ(clientInbox.items.size(), 1u);
  EXPECT_TRUE(clientInbox.items[0].bytes == Text("x"));

  // An empty block is an empty message on the wire (the identity of a user with no name).
  ASSERT_TRUE(client->Write(nullptr, 0));
  ASSERT_TRUE(client->Write("y", 1));
  auto first = end->Receive();
  auto second = end->Receive();
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_TRUE(first->empty());
  EXPECT_TRUE(*second == Text("y"));

  TInbox serverInbox;
  std::string serverName = name_ + "s";
  TPipeServer server(QuickTimings());
  server.SetPipeName(serverName);
  server.OnPipeMessage = serverInbox.Handler();
  server.SetActive(true);
  auto peer = test::RawConnect(serverName);
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(peer->Send({}));
  ASSERT_TRUE(peer->Send(Text("z")));
  ASSERT_TRUE(serverInbox.WaitFor(1));
  test::PumpFor(kQuiet);
  ASSERT_EQ(serverInbox.items.size(), 1u);
  EXPECT_TRUE(serverInbox.items[0].bytes == Text("z"));
}

TEST_F(PipesTest, ManyMessagesKeepTheirOrderEachWay) {
  constexpr std::uint32_t kCount = 500;
  TInbox inbox;
  auto server = NewServer(inbox);
  server->SetActive(true);
  TInbox clientInbox;
  auto client = NewClient(clientInbox);
  ASSERT_TRUE(ConnectWithin(*client));
  ASSERT_TRUE(test::PumpUntil([&] { return server->ClientCount() == 1; }));

  for (std::uint32_t i = 0; i < kCount; ++i) {
    TMessage m = Pattern(1 + i % 300, i);
    ASSERT_TRUE(client->Write(m.data(), m.size()));
    ASSERT_TRUE(server->Broadcast(m.data(), m.size()));
  }
  ASSERT_TRUE(inbox.WaitFor(kCount));
  ASSERT_TRUE(clientInbox.WaitFor(kCount));
  for (std::uint32_t i = 0; i < kCount; ++i) {
    ASSERT_TRUE(inbox.items[i].bytes == Pattern(1 + i % 300, i)) << i;
    ASSERT_TRUE(clientInbox.items[i].bytes == Pattern(1 + i % 300, i)) << i;
  }
}

TEST_F(PipesTest, AfterTheServerRestartsBlocksStillQueuedGoFirst) {
  TInbox inbox;
  auto client = NewClient(inbox);
  {
    auto raw = TRawServer::Create(name_);
    ASSERT_TRUE(client->Connect(1000));
    auto end = raw->Accept();
    ASSERT_NE(end, nullptr);
  }  // the server goes away; the client has not noticed yet
  EXPECT_TRUE(client->Write("A", 1));
  EXPECT_TRUE(client->Write("B", 1));
  ASSERT_TRUE(test::PumpUntil([&] { return !client->Connected(); }));
  EXPECT_FALSE(client->Write("lost", 4));

  auto raw = TRawServer::Create(name_);
  ASSERT_TRUE(client->Connect(1000));
  EXPECT_TRUE(client->Write("C", 1));
  auto end = raw->Accept();
  ASSERT_NE(end, nullptr);
  for (const char* expected : {"A", "B", "C"}) {
    auto got = end->Receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == Text(expected)) << expected;
  }
  EXPECT_FALSE(end->Receive(kQuiet).has_value());
}

// A peer that stops reading leaves blocks the worker had taken but could not send; a Disconnect
// gives them back to the client's queue, and the next connection sends them first, in order, then
// what was written after.
TEST_F(PipesTest, BlocksAPeerDidNotTakeGoFirstOnTheNextConnectionInOrder) {
  // 256 x 65535 bytes: more than a pipe's buffer holds (Linux: the largest send buffer, 8 MiB
  // with the usual limit; the raw Windows server's: 64 KiB). Each block starts with its number.
  constexpr std::uint32_t kCount = 256;
  const auto block = [](std::uint32_t i) {
    TMessage m = Pattern(65535, i);
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&i), sizeof i, m.begin());
    return m;
  };
  TInbox inbox;
  auto client = NewClient(inbox);
  {
    auto raw = TRawServer::Create(name_);
    ASSERT_TRUE(client->Connect(1000));
    auto end = raw->Accept();
    ASSERT_NE(end, nullptr);
    for (std::uint32_t i = 0; i < kCount; ++i) {
      TMessage m = block(i);
      ASSERT_TRUE(client->Write(m.data(), m.size()));
    }
    test::PumpFor(kQuiet);  // the worker sends what fits, then waits for room
    client->Disconnect(true);
  }

  auto raw = TRawServer::Create(name_);
  ASSERT_TRUE(client->Connect(1000));
  EXPECT_TRUE(client->Write("end", 3));
  auto end = raw->Accept();
  ASSERT_NE(end, nullptr);
  std::vector<std::uint32_t> seen;
  for (;;) {
    auto got = end->Receive();
    ASSERT_TRUE(got.has_value()) << "after " << seen.size() << " blocks";
    if (*got == Text("end")) break;
    std::uint32_t index = kCount;
    if (got->size() >= sizeof index)
      std::copy_n(got->begin(), sizeof index, reinterpret_cast<std::uint8_t*>(&index));
    ASSERT_LT(index, kCount) << "a block that was never written";
    ASSERT_TRUE(*got == block(index)) << index;
    seen.push_back(index);
  }
  // What the first peer did not take, each block once, in the order written, up to the last.
  ASSERT_FALSE(seen.empty());
  EXPECT_GT(seen.front(), 0u);  // the first connection did send some
  EXPECT_EQ(seen.back(), kCount - 1);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] + 1) << i;
  EXPECT_FALSE(end->Receive(kQuiet).has_value());
}

// A numbered block: `size` bytes (at least 4) of a pattern, starting with its number.
TMessage Numbered(std::uint32_t number, std::size_t size) {
  TMessage m = Pattern(size, number);
  std::copy_n(reinterpret_cast<const std::uint8_t*>(&number), sizeof number, m.begin());
  return m;
}

// A block sent to a connection with nothing queued and no write in flight is written by the
// sender itself: it is in the peer's pipe when Write or Broadcast returns, with no worker woken
// in between. Rows: our server, our client, and our client on its second connection once the
// blocks the first could not send have gone out on it.
TEST_F(PipesTest, ABlockForAnIdleConnectionIsInThePeersPipeWhenTheCallReturns) {
  enum class TSide { Server, Client, ClientAfterReconnect };
  for (TSide side : {TSide::Server, TSide::Client, TSide::ClientAfterReconnect}) {
    SCOPED_TRACE(static_cast<int>(side));
    TInbox inbox;
    std::unique_ptr<TPipeServer> server;
    std::unique_ptr<TRawServer> raw;
    std::unique_ptr<TPipeClient> client;
    std::unique_ptr<TRawEnd> end;
    if (side == TSide::Server) {
      server = NewServer(inbox);
      server->SetActive(true);
      end = ConnectRegistered(*server);
    } else {
      client = NewClient(inbox);
      raw = TRawServer::Create(name_);
      ASSERT_NE(raw, nullptr);
      ASSERT_TRUE(client->Connect(1000));
      end = raw->Accept();
    }
    ASSERT_NE(end, nullptr);
    if (side == TSide::ClientAfterReconnect) {
      end.reset();
      raw.reset();  // the server goes away; the client has not noticed yet
      ASSERT_TRUE(client->Write("A", 1));
      ASSERT_TRUE(test::PumpUntil([&] { return !client->Connected(); }));
      raw = TRawServer::Create(name_);
      ASSERT_NE(raw, nullptr);
      ASSERT_TRUE(client->Connect(1000));
      end = raw->Accept();
      ASSERT_NE(end, nullptr);
      auto given = end->Receive();
      ASSERT_TRUE(given.has_value());
      EXPECT_TRUE(*given == Text("A"));
      test::PumpFor(kQuiet);  // the worker lets go of the queue once "A" is out
    }
    for (std::uint32_t i = 0; i < 20; ++i) {
      const TMessage block = Numbered(i, 2312);
      ASSERT_TRUE(server ? server->Broadcast(block.data(), block.size())
                         : client->Write(block.data(), block.size()));
      auto got = end->Receive(0ms);  // no waiting: the block must be there already
      ASSERT_TRUE(got.has_value()) << "block " << i << " was not written at once";
      EXPECT_TRUE(*got == block) << i;
    }
    EXPECT_FALSE(end->Receive(kQuiet).has_value());
  }
}

// Blocks leave in the order they were sent, each once, whether the sender wrote them at once or
// they waited for the worker: first far more than the system's pipe buffer holds (the writes at
// once meet the full pipe, the rest is queued), then, while the peer reads slowly and then as fast
// as it can, small blocks with pauses between them, which find the queue now full, now drained.
// Our server (its bound lifted, so the slow reader is not dropped) and our client.
TEST_F(PipesTest, BlocksGoOutOnceInOrderWhetherWrittenAtOnceOrQueued) {
  // 256 x 65535 bytes: more than a pipe's buffer holds (Linux: the largest send buffer, 8 MiB
  // with the usual limit; Windows: 64 KiB).
  constexpr std::uint32_t kLarge = 256;
  constexpr std::uint32_t kSmall = 600;
  constexpr std::uint32_t kSlowReads = 64;
  const auto blockSize = [](std::uint32_t i) -> std::size_t {
    return i < kLarge ? 65535 : 4 + i % 300;
  };
  for (bool ourServer : {true, false}) {
    SCOPED_TRACE(ourServer ? "our server" : "our client");
    TInbox inbox;
    std::unique_ptr<TPipeServer> server;
    TRawLink link;
    std::unique_ptr<TRawEnd> end;
    if (ourServer) {
      server = NewServer(inbox);
      server->SetMaxQueuedBytes(SIZE_MAX);
      server->SetActive(true);
      end = ConnectRegistered(*server);
    } else {
      link = ConnectToRawServer(inbox);
      end = std::move(link.end);
    }
    ASSERT_NE(end, nullptr);
    const auto send = [&](std::uint32_t i) {
      const TMessage block = Numbered(i, blockSize(i));
      return ourServer ? server->Broadcast(block.data(), block.size())
                       : link.client->Write(block.data(), block.size());
    };

    for (std::uint32_t i = 0; i < kLarge; ++i) ASSERT_TRUE(send(i)) << i;
    test::PumpFor(kQuiet);  // the worker sends what fits, then waits for room

    std::vector<TMessage> received;
    std::atomic<std::uint32_t> count{0};
    std::thread reader([&] {
      std::vector<std::uint8_t> buffer(65536);
      while (count.load() < kLarge + kSmall) {
        if (count.load() < kSlowReads) std::this_thread::sleep_for(1ms);
        const long size = end->ReceiveBlocking(buffer);
        if (size < 0) return;  // the connection ended
        received.emplace_back(buffer.begin(), buffer.begin() + size);
        ++count;
      }
    });
    for (std::uint32_t i = kLarge; i < kLarge + kSmall; ++i) {
      ASSERT_TRUE(send(i)) << i;
      if (i % 8 == 0) test::PumpFor(1ms);
    }
    const bool all = test::PumpUntil([&] { return count.load() == kLarge + kSmall; });
    // The reader has ended once it has them all; then nothing more may come (none twice).
    if (all) {
      EXPECT_FALSE(end->Receive(kQuiet).has_value());
    }
    server.reset();  // ends a reader still waiting for a block that never came
    link.client.reset();
    reader.join();
    EXPECT_TRUE(all) << "got " << count.load() << " blocks";
    for (std::uint32_t i = 0; i < received.size(); ++i) {
      ASSERT_TRUE(received[i] == Numbered(i, blockSize(i))) << "block " << i;
    }
  }
}

TEST_F(PipesTest, OurClientFollowsOurServerThroughARestart) {
  TInbox serverInbox;
  auto server = NewServer(serverInbox);
  server->SetActive(true);
  TInbox clientInbox;
  auto client = NewClient(clientInbox);
  ASSERT_TRUE(ConnectWithin(*client));

  server->SetActive(false);
  ASSERT_TRUE(test::PumpUntil([&] { return !client->Connected(); }));
  EXPECT_FALSE(client->Connect(1000));  // nothing serves the name now

  server->SetActive(true);
  ASSERT_TRUE(ConnectWithin(*client));
  ASSERT_TRUE(client->Write("hi", 2));
  ASSERT_TRUE(serverInbox.WaitFor(1));
  EXPECT_TRUE(serverInbox.items[0].bytes == Text("hi"));
  ASSERT_TRUE(server->Broadcast("ho", 2));
  ASSERT_TRUE(clientInbox.WaitFor(1));
  EXPECT_TRUE(clientInbox.items[0].bytes == Text("ho"));
}

TEST_F(PipesTest, DeactivationClosesEveryConnectionAndConsumesAQuit) {
  TInbox inbox;
  auto server = NewServer(inbox);
  server->SetActive(true);
  auto first = ConnectRegistered(*server);
  auto second = ConnectRegistered(*server);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->Send(Text("sent before")));

  Application().PostQuit();
  server->SetActive(false);
  EXPECT_FALSE(server->Active());
  EXPECT_EQ(server->ClientCount(), 0);
  EXPECT_TRUE(first->WaitClosed());
  EXPECT_TRUE(second->WaitClosed());
  Application().ProcessMessages();
  EXPECT_FALSE(Application().Terminated());  // the quit met while deactivating was consumed
  EXPECT_TRUE(test::PumpUntil([&] { return inbox.Has(Text("sent before")); }));
}

TEST_F(PipesTest, MessagesReceivedBeforeDisconnectAreStillDelivered) {
  TInbox inbox;
  auto [raw, client, end] = ConnectToRawServer(inbox);
  ASSERT_NE(end, nullptr);
  for (const char* text : {"a", "b", "c"}) ASSERT_TRUE(end->Send(Text(text)));

  client->Disconnect(true);
  EXPECT_FALSE(client->Connected());
  EXPECT_TRUE(end->WaitClosed());
  ASSERT_TRUE(inbox.WaitFor(3));
  EXPECT_TRUE(inbox.items[0].bytes == Text("a"));
  EXPECT_TRUE(inbox.items[1].bytes == Text("b"));
  EXPECT_TRUE(inbox.items[2].bytes == Text("c"));

  // Once the component is gone, nothing more is delivered.
  TInbox lateInbox;
  auto late = NewClient(lateInbox);
  ASSERT_TRUE(late->Connect(1000));
  auto lateEnd = raw->Accept();
  ASSERT_NE(lateEnd, nullptr);
  ASSERT_TRUE(lateEnd->Send(Text("d")));
  late->Disconnect(true);
  late.reset();
  test::PumpFor(kQuiet);
  EXPECT_TRUE(lateInbox.items.empty());
}

TEST_F(PipesTest, AHandlerCanBeEnteredAgainFromItsOwnMessageProcessing) {
  auto raw = TRawServer::Create(name_);
  TPipeClient client;
  client.SetPipeName(name_);
  client.SetServerAccount(os::UserName());
  std::vector<std::string> trail;
  std::unique_ptr<TRawEnd> end;
  client.OnPipeMessage = [&](void*, std::uint32_t, TStream& stream) {
    std::string text(stream.Bytes().begin(), stream.Bytes().end());
    trail.push_back("enter " + text);
    if (text == "a") {  // the next message arrives while this call is still running
      EXPECT_TRUE(end->Send(Text("b")));
      EXPECT_TRUE(test::PumpUntil([&] { return trail.size() >= 3; }));
    }
    trail.push_back("leave " + text);
  };
  ASSERT_TRUE(client.Connect(1000));
  end = raw->Accept();
  ASSERT_NE(end, nullptr);
  ASSERT_TRUE(end->Send(Text("a")));
  ASSERT_TRUE(test::PumpUntil([&] { return trail.size() >= 4; }));
  EXPECT_EQ(trail, (std::vector<std::string>{"enter a", "enter b", "leave b", "leave a"}));
}

TEST_F(PipesTest, AtMost102ClientsAreServedAndAcceptingResumesAt99) {
  TInbox inbox;
  auto server = NewServer(inbox);
  server->SetActive(true);
  constexpr int kClients = TPipeServer::kMaxClients + 1;
  std::vector<std::unique_ptr<TRawEnd>> ends;
  for (int i = 0; i < kClients; ++i) {
    ends.push_back(test::RawConnect(name_));
    ASSERT_NE(ends.back(), nullptr) << i;
    ASSERT_TRUE(ends.back()->Send(Pattern(4, static_cast<std::uint32_t>(i))));
  }
  ASSERT_TRUE(inbox.WaitFor(TPipeServer::kMaxClients));
  test::PumpFor(kQuiet);
  EXPECT_EQ(server->ClientCount(), TPipeServer::kMaxClients);
  ASSERT_EQ(inbox.items.size(), static_cast<std::size_t>(TPipeServer::kMaxClients));

  int waiting = -1;  // the one client not served
  for (int i = 0; i < kClients && waiting < 0; ++i) {
    if (!inbox.Has(Pattern(4, static_cast<std::uint32_t>(i)))) waiting = i;
  }
  ASSERT_GE(waiting, 0);
  std::vector<int> served;
  for (int i = 0; i < kClients; ++i) {
    if (i != waiting) served.push_back(i);
  }

  // Down to 100: still no room for the waiting client.
  ends[served[0]].reset();
  ends[served[1]].reset();
  ASSERT_TRUE(test::PumpUntil([&] { return server->ClientCount() == 100; }));
  test::PumpFor(kQuiet);
  EXPECT_EQ(server->ClientCount(), 100);
  EXPECT_FALSE(inbox.Has(Pattern(4, static_cast<std::uint32_t>(waiting))));

  // Down to 99: accepting resumes and the waiting client is served.
  ends[served[2]].reset();
  EXPECT_TRUE(
      test::PumpUntil([&] { return inbox.Has(Pattern(4, static_cast<std::uint32_t>(waiting))); }));
  EXPECT_EQ(server->ClientCount(), 100);
}

TEST_F(PipesTest, BroadcastReachesEveryClientAndRefusesMessagesOver65535Bytes) {
  TInbox inbox;
  auto server = NewServer(inbox);
  server->SetActive(true);
  std::vector<std::unique_ptr<TRawEnd>> ends;
  for (int i = 0; i < 3; ++i) ends.push_back(ConnectRegistered(*server));
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(ends[i]->Send(Pattern(4, i)));
  ASSERT_TRUE(inbox.WaitFor(3));
  std::set<std::uint32_t> pipes;
  for (const auto& item : inbox.items) pipes.insert(item.pipe);
  EXPECT_EQ(pipes.size(), 3u);  // one number per connection

  TMessage block = Pattern(2312, 7);
  EXPECT_TRUE(server->Broadcast(block.data(), block.size()));
  TMessage tooLong = Pattern(65536, 8);
  EXPECT_FALSE(server->Broadcast(tooLong.data(), tooLong.size()));
  TMessage longest = Pattern(65535, 9);
  EXPECT_TRUE(server->Broadcast(longest.data(), longest.size()));
  for (auto& end : ends) {
    auto first = end->Receive();
    auto second = end->Receive();
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_TRUE(*first == block);
    EXPECT_TRUE(*second == longest);
  }
}

// A client that never reads is dropped by the broadcast that would leave more than
// kMaxQueuedBytes waiting for it (beyond what the system's pipe buffer took), never before; a
// client that reads gets every broadcast, in order, before and after the drop; one that falls
// behind by less than the bound keeps every block and is not dropped.
TEST_F(PipesTest, AClientThatNeverReadsIsDroppedPastTheBoundAndTheOthersKeepReceiving) {
  constexpr std::size_t kBlock = 2312;
  constexpr int kWithinBound = static_cast<int>(TPipeServer::kMaxQueuedBytes / kBlock);
  TInbox inbox;
  auto server = NewServer(inbox);
  server->SetActive(true);
  auto silent = ConnectRegistered(*server);
  auto reader = ConnectRegistered(*server);
  ASSERT_TRUE(silent && reader);
  std::uint32_t seed = 0;
  const auto broadcastAndRead = [&] {
    const TMessage block = Pattern(kBlock, ++seed);
    if (!server->Broadcast(block.data(), block.size())) return false;
    std::optional<TMessage> got = reader->Receive();
    return got.has_value() && *got == block;
  };

  // Far more than any system's pipe buffer and the bound together.
  constexpr int kMostBroadcasts = 20000;
  int sent = 0;
  while (server->ClientCount() == 2 && sent < kMostBroadcasts) {
    ASSERT_TRUE(broadcastAndRead()) << "broadcast " << sent;
    ++sent;
  }
  ASSERT_EQ(server->ClientCount(), 1) << "never dropped after " << sent << " broadcasts";
  EXPECT_GT(sent, kWithinBound);
  EXPECT_TRUE(silent->WaitClosed());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(broadcastAndRead()) << "after the drop, " << i;

  auto late = ConnectRegistered(*server);
  ASSERT_NE(late, nullptr);
  const std::uint32_t first = seed + 1;
  for (int i = 0; i < kWithinBound; ++i) ASSERT_TRUE(broadcastAndRead());
  for (int i = 0; i < kWithinBound; ++i) {
    std::optional<TMessage> got = late->Receive();
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_TRUE(*got == Pattern(kBlock, first + static_cast<std::uint32_t>(i))) << i;
  }
  EXPECT_EQ(server->ClientCount(), 2);
}

// A peer that sends faster than the main thread handles: its connection is read only while few
// of its messages wait for the main thread, and every message still arrives, in order.
TEST_F(PipesTest, AConnectionIsReadOnlyAsFastAsItsMessagesAreHandled) {
  constexpr int kSent = 150;          // all fit the system's pipe buffer: the sender never waits
  constexpr std::size_t kBound = 65;  // messages waiting per connection, and the one past it
  TInbox inbox;
  auto server = NewServer(inbox);
  server->SetActive(true);
  auto end = ConnectRegistered(*server);
  ASSERT_NE(end, nullptr);
  for (int i = 0; i < kSent; ++i) ASSERT_TRUE(end->Send(Pattern(100, i)));

  // No message processing meanwhile: what the worker read waits for the main thread.
  TApplication& app = Application();
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (app.PostedCount() < kBound - 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  std::size_t most = 0;
  for (auto quiet = std::chrono::steady_clock::now() + kQuiet;
       std::chrono::steady_clock::now() < quiet;) {
    most = std::max(most, app.PostedCount());
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(most, kBound - 1);
  EXPECT_LE(most, kBound);

  ASSERT_TRUE(inbox.WaitFor(kSent));
  for (int i = 0; i < kSent; ++i) EXPECT_TRUE(inbox.items[i].bytes == Pattern(100, i)) << i;
}

TEST_F(PipesTest, AServerOfAnotherAccountIsRefusedBeforeAnythingIsRead) {
  struct TCase {
    std::string account;
    bool accepted;
  };
  const TCase cases[] = {
      {os::UserName(), true}, {test::OtherAccount(), false}, {"zrv-no-such-account-7", false}};
  auto raw = TRawServer::Create(name_);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.account);
    TInbox inbox;
    auto client = NewClient(inbox);
    client->SetServerAccount(c.account);
    EXPECT_EQ(client->Connect(1000), c.accepted);
    EXPECT_EQ(client->Connected(), c.accepted);
    auto end = raw->Accept(c.accepted ? kWaitLimit : kQuiet);
    // Refused: our side may have closed already, so the greeting may fail; it must not arrive.
    bool greeted = end && end->Send(Text("hello"));
    EXPECT_TRUE(greeted || !c.accepted);
    if (c.accepted) {
      ASSERT_TRUE(inbox.WaitFor(1));
      EXPECT_TRUE(inbox.items[0].bytes == Text("hello"));
      client->Disconnect(true);
    } else {
      if (end) {
        EXPECT_TRUE(end->WaitClosed());
      }
      test::PumpFor(kQuiet);
      EXPECT_TRUE(inbox.items.empty());
    }
  }
}

TEST_F(PipesTest, TheServerAccountComesFromTheEnvironment) {
  auto raw = TRawServer::Create(name_);
  test::SetEnv("ZRV_RUNAS_ACCOUNT", test::OtherAccount());
  {
    TPipeClient client;
    EXPECT_EQ(client.ServerAccount(), test::OtherAccount());
    client.SetPipeName(name_);
    EXPECT_FALSE(client.Connect(1000));
    raw->Accept(kQuiet);  // Windows: lets go of the instance the refused client had opened
  }
  test::SetEnv("ZRV_RUNAS_ACCOUNT", os::UserName());
  {
    TPipeClient client;
    client.SetPipeName(name_);
    EXPECT_TRUE(client.Connect(1000));
    client.Disconnect(true);
  }
  test::SetEnv("ZRV_RUNAS_ACCOUNT", "");
}

TEST_F(PipesTest, AServerThatCannotCreateItsPipeKeepsTryingAndNeverFails) {
  auto holder = test::TNameHolder::Create(name_);
  ASSERT_NE(holder, nullptr);
  TInbox inbox;
  auto server = NewServer(inbox);
  server->SetActive(true);
  EXPECT_TRUE(server->Active());
  test::PumpFor(kQuiet);
  EXPECT_EQ(server->ClientCount(), 0);

  holder.reset();
  auto end = test::RawConnect(name_);
  ASSERT_NE(end, nullptr);
  ASSERT_TRUE(end->Send(Text("finally")));
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_TRUE(inbox.items[0].bytes == Text("finally"));
}

// A failed connect keeps its reason, readable on the main thread; a connect that succeeds clears
// it. The servers here run under our own account; an account check that fails names both
// accounts.
TEST_F(PipesTest, AFailedConnectSaysWhy) {
  enum class TServer { None, Busy, Ours };
  struct TCase {
    const char* name;
    TServer server;
    std::string account;  // the account the client expects
    TFailureKind kind;
    std::string detail;
  };
  const std::string me = os::UserName();
  // Windows names the account it cannot find, with the system's words; Linux names the server's.
#ifdef _WIN32
  const std::string kUnknownAccountDetail =
      "no such account zrv-no-such-account-7: " + os::SystemText(ERROR_NONE_MAPPED);
#else
  const std::string kUnknownAccountDetail = "server runs as " + me + ", not zrv-no-such-account-7";
#endif
  const TCase cases[] = {
      {"no such pipe", TServer::None, me, TFailureKind::NoServer, ""},
      {"every place taken", TServer::Busy, me, TFailureKind::Busy, ""},
      {"server of another account", TServer::Ours, test::OtherAccount(), TFailureKind::Refused,
       "server runs as " + me + ", not " + test::OtherAccount()},
      {"no such account", TServer::Ours, "zrv-no-such-account-7", TFailureKind::Refused,
       kUnknownAccountDetail},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = test::UniqueName("zrv_pipes_why_");
    std::unique_ptr<test::TBusyServer> busy;
    std::unique_ptr<TRawServer> raw;
    if (c.server == TServer::Busy) busy = test::TBusyServer::Create(name);
    if (c.server == TServer::Ours) raw = TRawServer::Create(name);
    TInbox inbox;
    auto client = NewClient(inbox);
    client->SetPipeName(name);
    EXPECT_EQ(client->LastFailure().kind, TFailureKind::None);  // no attempt yet
    client->SetServerAccount(c.account);
    EXPECT_FALSE(client->Connect(0));
    EXPECT_EQ(client->LastFailure().kind, c.kind);
    if (!c.detail.empty()) {
      EXPECT_EQ(client->LastFailure().detail, c.detail);
    }
    if (raw) raw->Accept(kQuiet);  // Windows: lets go of the instance the refused client opened
  }
  // A success clears the reason of the failure before it.
  auto raw = TRawServer::Create(name_);
  TInbox inbox;
  auto client = NewClient(inbox);
  client->SetServerAccount(test::OtherAccount());
  EXPECT_FALSE(client->Connect(1000));
  EXPECT_EQ(client->LastFailure().kind, TFailureKind::Refused);
  raw->Accept(kQuiet);
  client->SetServerAccount(me);
  ASSERT_TRUE(client->Connect(1000));
  EXPECT_EQ(client->LastFailure().kind, TFailureKind::None);
  client->Disconnect(true);
}

// A name the system cannot hold (Linux: longer than an abstract address; Windows: longer than
// 256 characters) says so, for a client and for a server, and is never cut short.
TEST_F(PipesTest, ANameTooLongForTheSystemSaysSo) {
  const std::string name(300, 'n');
  pipes_detail::TConnectResult result =
      pipes_detail::ConnectClient(name, TPipePlace::User, 0, os::UserName());
  EXPECT_FALSE(result);
  EXPECT_EQ(result.Failure().kind, TFailureKind::NameTooLong);
  std::unique_ptr<pipes_detail::TListener> listener =
      pipes_detail::MakeListener(name, TPipePlace::User, TPipeAdmission::OwnAccount);
  pipes_detail::TWorkerRole listenerThread;  // this thread stands for the listener's
  listenerThread.Enter();
  EXPECT_EQ(listener->Listen(listenerThread).kind, TFailureKind::NameTooLong);
}

// A server whose name someone else holds says why it cannot listen while it keeps trying, and
// says nothing once it listens.
TEST_F(PipesTest, AServerThatCannotCreateItsPipeSaysWhy) {
  auto holder = test::TNameHolder::Create(name_);
  ASSERT_NE(holder, nullptr);
  TInbox inbox;
  auto server = NewServer(inbox);
  EXPECT_EQ(server->ListenFailure().kind, TFailureKind::None);  // inactive
  server->SetActive(true);
  EXPECT_TRUE(test::PumpUntil([&] { return server->ListenFailure().kind == TFailureKind::Busy; }));
  // The reason names the pipe and that another process holds it (Linux: whose socket it is).
  const std::string detail = server->ListenFailure().detail;
  EXPECT_NE(detail.find(name_), std::string::npos) << detail;
  EXPECT_NE(detail.find(" by another process"), std::string::npos) << detail;
  holder.reset();
  EXPECT_TRUE(test::PumpUntil([&] { return server->ListenFailure().kind == TFailureKind::None; }));
  auto end = test::RawConnect(name_);
  EXPECT_NE(end, nullptr);
}

}  // namespace
}  // namespace zrv
