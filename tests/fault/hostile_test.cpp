// Hostile input on every pipe of the real agent, sent by raw ends (the system's own pipe calls):
// messages of every awkward length, every 4-byte field at its edge values, text without
// terminator and random bytes. The agent takes each as its rules say, survives all of them and
// goes on serving.
#include <filesystem>

#include "tests/fault/fault_fixture.h"
#include "tests/support/hostile_messages.h"
#include "tests/support/raw_peer.h"

namespace zrv {
namespace {

using namespace std::chrono_literals;
using test::FaultTest;
using test::HostileMessages;
using test::TMessage;

// The agent in a directory of its own, without the notifier: alarm orders cost only retries.
class HostileTest : public FaultTest {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    std::filesystem::copy_file(test::BinDir() + "ZRVAgent" + test::kExe,
                               dir_.File(std::string("ZRVAgent") + test::kExe));
  }
  std::unique_ptr<test::TTestProcess> StartLoneAgent() {
    return StartWrappedAgent(dir_.File(std::string("ZRVAgent") + test::kExe));
  }
  test::TScratchDir dir_;
};

TEST_F(HostileTest, LaunchOrdersAndControlMessagesOfEveryShape) {
  auto runAs = test::TRawServer::Create(kRunAsPipe, TPipePlace::Server);
  auto control = test::TRawServer::Create(kAgentControlPipe, TPipePlace::Server);
  ASSERT_TRUE(runAs && control);
  auto agent = StartLoneAgent();
  auto runAsEnd = runAs->Accept();
  auto controlEnd = control->Accept();
  ASSERT_TRUE(runAsEnd && controlEnd);
  ASSERT_TRUE(runAsEnd->Receive().has_value());  // the identity

  // Orders: HasAlarm set (the notifier path, cheap here) wherever the message reaches it, and
  // AlarmSize at its edge values.
  int delivered = 0;
  for (TMessage& order :
       HostileMessages(0x01, std::nullopt, offsetof(TRunAsInfo, AlarmSize), 20, 8)) {
    // Text without a terminator in the command line; no path, so nothing can be started.
    if (order.size() > offsetof(TRunAsInfo, HasAlarm)) order[offsetof(TRunAsInfo, HasAlarm)] = 1;
    const bool sent = runAsEnd->Send(order);
    if (sent && !order.empty()) ++delivered;
  }
  ASSERT_TRUE(test::PumpUntil([&] { return CountTrace("New launcher ") == delivered; }))
      << CountTrace("New launcher ") << " of " << delivered << "\n"
      << AgentOutput();
  EXPECT_EQ(CountTrace(" - Could not fetch RunAs info from pipe"), 0);

  // Control messages whose first byte is not 0: all ignored.
  for (const TMessage& message : HostileMessages(0x00, 0x01, 1, 20, 9)) controlEnd->Send(message);
  test::PumpFor(500ms);
  EXPECT_TRUE(agent->Running()) << AgentOutput();

  // The agent still takes orders and obeys the exit order.
  std::string marker = dir_.File("still");
  ASSERT_TRUE(runAsEnd->Send(EncodeCommandOrder(test::TinyTouchCommandLine(marker))));
  EXPECT_TRUE(test::PumpUntil([&] { return std::filesystem::exists(marker); }));
  ASSERT_TRUE(controlEnd->Send({0, 0xFF, 0xFF}));
  EXPECT_EQ(WaitExitPumping(*agent), std::optional<int>(0)) << AgentOutput();
  std::printf("orders delivered: %d, all taken\n", delivered);
}

TEST_F(HostileTest, AlarmRequestsOfEveryShape) {
  UseSilentNotifiers();  // ready, then silent: its block waits for a request
  test::TFakeRunAsServer server;
  auto agent = StartWrappedAgent();
  ASSERT_TRUE(test::PumpUntil([&] { return server.BothConnected(); }));
  auto end = test::RawConnect(AlarmTestPipeName(CurrentUserName()));
  ASSERT_TRUE(end);
  for (const TMessage& request : HostileMessages(0xEE, std::nullopt, 0, 50, 10)) end->Send(request);
  // Nothing is waiting to be sent, so nothing comes back.
  EXPECT_FALSE(end->Receive(500ms).has_value());
  EXPECT_TRUE(agent->Running()) << AgentOutput();

  // The same connection is still served.
  server.SendOrder(EncodeAlarmOrder("Sturdy", "", {}));
  ASSERT_TRUE(WaitTrace(Line("Alarm \"Sturdy\" added to BroadcastList (")));
  const std::uint32_t id = TraceNumber("New launcher ").value();
  TMessage request = EncodeAlarmRequest(id);
  request.resize(5000, 0xAB);  // what follows the id is ignored
  ASSERT_TRUE(end->Send(request));
  std::optional<TMessage> reply = end->Receive();
  ASSERT_TRUE(reply.has_value());
  TAlarmBlock block{};
  ASSERT_TRUE(DecodeAlarmBlock(reply->data(), reply->size(), block));
  EXPECT_EQ(AlarmNameText(block), "Sturdy");
  EXPECT_EQ(LauncherIdOf(block), id);
  QuitAndExpectZero(*agent);
}

}  // namespace
}  // namespace zrv
