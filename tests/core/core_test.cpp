// The order hub and the launcher thread, driven through TDM's handlers on this process's main
// thread. Launchers start real programs: this test program as a command-mode child, and the
// sample notifier Kestrone.exe that is built beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "common/ZRVCommon.h"
#include "launch/launcher.h"
#include "orders/DatMod.h"
#include "orders/records.h"
#include "orders/trace.h"
#include "platform/app/app.h"
#include "platform/app/exception.h"
#include "platform/os/files.h"
#include "platform/os/idle.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_support.h"
#include "tests/support/xdg_open.h"

namespace zrv {
namespace {

using Handler = void (TDM::*)(void*, std::uint32_t, TStream&);

class CoreTest : public testing::Test {
 protected:
  void SetUp() override {
    Application().ResetForTesting();
    tracePath_ = test::TempPath("zrv_core_trace");
    notifierLog_ = test::TempPath("zrv_core_notifier");
    test::SetEnv("ZRV_TRACE", tracePath_);
    test::SetEnv("KESTRONE_LOG", notifierLog_);
    test::SetEnv("KESTRONE_MODE", "");
    UseQuickShell();
    dm_ = std::make_unique<TDM>();
    dm_->SetExitProcessForTesting([this] { ++exits_; });
    dm_->SetResetIdleTimersForTesting([this] { ++idleResets_; });
    dm_->LauncherSettings = TLauncherSettings{10000, 5, 50};
  }

  void TearDown() override {
    dm_.reset();
    Application().ResetForTesting();
    test::SetEnv("ZRV_TRACE", "");
    test::SetEnv("KESTRONE_LOG", "");
    test::SetEnv("KESTRONE_MODE", "");
    test::RemoveFile(tracePath_);
    test::RemoveFile(notifierLog_);
    quickShell_.reset();  // PATH as it was
    shellDir_.reset();
  }

  // Linux: a stand-in xdg-open first on PATH that refuses at once. A command line that can never
  // start then fails its shell fallback at once too; the real one, slowed down by a loaded
  // machine past the agent's wait for it, would count as started.
  void UseQuickShell() {
#ifndef _WIN32
    shellDir_.emplace();
    quickShell_.emplace(shellDir_->Path(), "exit 4\n");
#endif
  }

  void Deliver(Handler handler, const std::vector<std::uint8_t>& bytes) {
    TStream stream(bytes);
    (dm_.get()->*handler)(dm_.get(), 1, stream);
  }
  void Order(const std::vector<std::uint8_t>& bytes) {
    Deliver(&TDM::RunAsClientPipeMessage, bytes);
  }

  std::vector<std::string> Traces() const { return test::ReadLines(tracePath_); }
  static std::string Line(const std::string& eventText) {
    return eventText + CurrentUserName() + ")";
  }
  bool Traced(const std::string& line) const {
    auto lines = Traces();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Index of the first line equal to `line`, or -1.
  int TraceIndex(const std::string& line) const {
    auto lines = Traces();
    auto it = std::find(lines.begin(), lines.end(), line);
    return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
  }

  // Keeps a block for `id` whose first byte is `tag`.
  void AddItem(std::uint32_t id, std::uint8_t tag,
               std::unique_ptr<os::TProcessWatch> notifier = nullptr) {
    AddItemTo(*dm_, id, tag, std::move(notifier));
  }
  static void AddItemTo(TDM& dm, std::uint32_t id, std::uint8_t tag = 0,
                        std::unique_ptr<os::TProcessWatch> notifier = nullptr) {
    auto* item = new TBroadcastItem();
    item->ThreadID = id;
    item->Size = kAlarmBlockSize;
    item->Data[0] = tag;
    item->Notifier = std::move(notifier);
    dm.BroadcastList->Add(item);
  }
  std::vector<std::uint32_t> ItemIds() const {
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < dm_->BroadcastList->Count(); ++i)
      ids.push_back((*dm_->BroadcastList)[i]->ThreadID);
    return ids;
  }

  std::vector<TKestroneTestModeLauncher*> Launchers() {
    TListLock lock(*dm_->LauncherList);
    TList<TKestroneTestModeLauncher*>& list = lock.Items();
    std::vector<TKestroneTestModeLauncher*> all;
    for (std::size_t i = 0; i < list.Count(); ++i) all.push_back(list[i]);
    return all;
  }
  bool AllDone() {
    for (auto* l : Launchers())
      if (!l->Done) return false;
    return true;
  }

  std::string tracePath_;
  std::string notifierLog_;
  std::optional<test::TScratchDir> shellDir_;
  std::optional<test::TStandInXdgOpen> quickShell_;  // Linux only
  std::unique_ptr<TDM> dm_;
  int exits_ = 0;
  int idleResets_ = 0;
};

std::vector<std::uint8_t> Bytes(std::size_t count, std::uint8_t first, std::uint8_t rest = 0) {
  std::vector<std::uint8_t> bytes(count, rest);
  if (count > 0) bytes[0] = first;
  return bytes;
}

TEST_F(CoreTest, ExitOrderLooksOnlyAtTheFirstByte) {
  struct TCase {
    std::vector<std::uint8_t> message;
    int exits;
  };
  const TCase cases[] = {
      {Bytes(1, 0), 1},    {Bytes(1, 1), 0},    {Bytes(3, 1, 0), 0},    {Bytes(2, 0xFF), 0},
      {Bytes(5000, 0), 1}, {Bytes(5000, 1), 0}, {Bytes(4097, 2, 0), 0}, {{}, 0},
  };
  for (const TCase& c : cases) {
    exits_ = 0;
    Deliver(&TDM::AgentControlClientPipeMessage, c.message);
    EXPECT_EQ(exits_, c.exits) << "length " << c.message.size();
  }
  auto lines = Traces();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       Line("Received an order to exit via AGENT_CONTROL_PIPE. Exiting. (")),
            2);
}

TEST_F(CoreTest, ApplicationExceptionOnlyWritesATraceLine) {
  dm_->ApplicationException(Exception("disk on fire"));
  EXPECT_EQ(Traces(), std::vector<std::string>{Line(" Application Error: disk on fire (")});
  EXPECT_EQ(exits_, 0);
}

// Outside text (an alarm name, an exception's message) cannot split a line or forge another:
// each control character is written as \xHH. Everything else stands as it is.
TEST_F(CoreTest, ControlCharactersInATraceLineAreEscapedAndNothingElse) {
  struct TCase {
    std::string line;
    std::string written;
  };
  const TCase cases[] = {
      {"plain (user)", "plain (user)"},
      {"a\r\nNew launcher 1 started. (x)", "a\\x0D\\x0ANew launcher 1 started. (x)"},
      {"tab\there", "tab\\x09here"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1B[31mred\x7F", "\\x1B[31mred\\x7F"},
      {"back\\slash \\x0A stays, \xE9\xFF stay", "back\\slash \\x0A stays, \xE9\xFF stay"},
  };
  for (const TCase& c : cases) WriteTrace(c.line);
  std::vector<std::string> expected;
  for (const TCase& c : cases) expected.push_back(c.written);
  EXPECT_EQ(Traces(), expected);

  // Through the handler: an alarm name that tries to forge a line of its own.
  test::RemoveFile(tracePath_);
  dm_->SetRunLauncherForTesting([](TKestroneTestModeLauncher&) {});  // listed, never run
  Order(EncodeAlarmOrder("Wake\nWe are the 2nd instance. Exiting. + (", "", {}));
  const std::vector<std::string> lines = Traces();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], Line("Got RunAs message for alarm \"Wake\\x0AWe are the 2nd instance. "
                           "Exiting. + (\" ("));
  EXPECT_EQ(lines[1].rfind("New launcher ", 0), 0u);
}

std::atomic<int> userNameLookUps{0};
std::string CountedUserName() {
  ++userNameLookUps;
  return "counted";
}

// The user name is looked up only for a line that is written, and afresh for each: with traces
// off, no event waits for the account database (a directory service that hangs).
TEST_F(CoreTest, TheUserNameIsAskedForOnlyWhenALineIsWritten) {
  SetTraceUserNameForTesting(CountedUserName);
  userNameLookUps = 0;
  test::SetEnv("ZRV_TRACE", "");
  Deliver(&TDM::AgentControlClientPipeMessage, {0});
  Trace("Anything (");
  EXPECT_EQ(userNameLookUps.load(), 0);
  test::SetEnv("ZRV_TRACE", tracePath_);
  Trace("One (");
  Trace("Two (");
  SetTraceUserNameForTesting(nullptr);
  EXPECT_EQ(userNameLookUps.load(), 2);
  EXPECT_EQ(Traces(), (std::vector<std::string>{"One (counted)", "Two (counted)"}));
}

// A user-name lookup that fails once, with a C++ exception of any kind: the first trace line of
// the hub's stop then throws out of DataModuleDestroy.
int userNameFailures = 0;
template <typename TThrow>
std::string FailingOnce() {
  if (userNameFailures++ == 0) TThrow{}();
  return "after";
}
struct TThrowException {
  void operator()() const { throw Exception("directory gone"); }
};
struct TThrowOther {
  void operator()() const { throw 42; }
};

// An exception escaping DataModuleDestroy reaches ApplicationException and its trace line while
// the hub is being freed, with DM already cleared (as the program frees it), whatever its type;
// the rest of the destruction goes on.
TEST_F(CoreTest, AFailureOfDataModuleDestroyIsTracedWhileTheHubIsFreed) {
  struct TCase {
    std::string (*userName)();
    std::string line;
  };
  const TCase cases[] = {
      {FailingOnce<TThrowException>, " Application Error: directory gone (after)"},
      {FailingOnce<TThrowOther>, " Application Error: Unknown exception (after)"}};
  for (const TCase& c : cases) {
    test::RemoveFile(tracePath_);
    auto* dm = new TDM();
    auto* idle = new TKestroneTestModeLauncher(*dm, TLauncherSettings{});  // never started
    {
      TListLock lock(*dm->LauncherList);
      lock.Items().Add(idle);
    }
    AddItemTo(*dm, 9);
    DM = nullptr;
    userNameFailures = 0;
    SetTraceUserNameForTesting(c.userName);
    delete dm;
    SetTraceUserNameForTesting(nullptr);
    EXPECT_EQ(Traces(), std::vector<std::string>{c.line});
  }
}

TEST_F(CoreTest, RequestWithoutIdIsTracedAndUnknownIdIgnored) {
  Deliver(&TDM::AlarmTestPipeIAPipeMessage, {});
  EXPECT_EQ(Traces(),
            std::vector<std::string>{
                Line("Got no ThreadID from Kestrone. Don't know which BroadcastItem to send.  (")});
  Deliver(&TDM::AlarmTestPipeIAPipeMessage, {7, 0, 0, 0});
  EXPECT_EQ(Traces().size(), 1u);
}

TEST_F(CoreTest, RegisteredBlockIsStampedServedOnceAndRemoved) {
  TKestroneTestModeLauncher launcher(*dm_, dm_->LauncherSettings);
  std::strcpy(launcher.Alarm.AlarmName, "Morning");
  dm_->RegisterBroadcastItem(launcher);
  const std::uint32_t id = launcher.ThreadID();
  EXPECT_EQ(LauncherIdOf(launcher.Alarm), id);
  ASSERT_EQ(dm_->BroadcastList->Count(), 1u);
  TBroadcastItem* item = (*dm_->BroadcastList)[0];
  EXPECT_EQ(item->ThreadID, id);
  EXPECT_EQ(item->Size, kAlarmBlockSize);
  EXPECT_EQ(std::memcmp(item->Data, &launcher.Alarm, kAlarmBlockSize), 0);
  EXPECT_TRUE(Traced(Line("Alarm \"Morning\" added to BroadcastList (")));

  std::vector<std::uint8_t> request = EncodeAlarmRequest(id);
  request.push_back(0xAB);  // bytes after the fourth are ignored
  Deliver(&TDM::AlarmTestPipeIAPipeMessage, request);
  EXPECT_EQ(dm_->BroadcastList->Count(), 0u);
  std::string sid = std::to_string(id);
  int finished = TraceIndex(Line("Finished broadcasting by launcher " + sid + " ("));
  int removed = TraceIndex(Line("BroadcastItem with ThreadID = " + sid + " removed. ("));
  ASSERT_GE(finished, 0);
  EXPECT_EQ(removed, finished + 1);

  std::size_t before = Traces().size();
  Deliver(&TDM::AlarmTestPipeIAPipeMessage, EncodeAlarmRequest(id));
  EXPECT_EQ(Traces().size(), before);  // served once: nothing the second time
}

TEST_F(CoreTest, ShortRequestIsZeroPadded) {
  AddItem(5, 1);
  AddItem(6, 2);
  Deliver(&TDM::AlarmTestPipeIAPipeMessage, {0x05, 0x00});
  ASSERT_EQ(dm_->BroadcastList->Count(), 1u);
  EXPECT_EQ((*dm_->BroadcastList)[0]->ThreadID, 6u);
}

// A notifier whose end the test decides.
class TFakeWatch : public os::TProcessWatch {
 public:
  explicit TFakeWatch(bool ended) : ended_(ended) {}
  bool Ended() const override { return ended_; }

 private:
  bool ended_;
};

// The system reuses a launcher's id once the launcher is gone (Windows: a thread id). A block
// kept for an older launcher of that id is replaced by the newer launcher's, never sent in its
// place; and a block whose notifier has ended without asking is dropped whenever the list is
// looked at (a registration or a request), so that it can never reach a later notifier.
TEST_F(CoreTest, ABlockOfAReusedIdIsReplacedAndOneOfAnEndedNotifierIsDropped) {
  TKestroneTestModeLauncher launcher(*dm_, dm_->LauncherSettings);
  const std::uint32_t id = launcher.ThreadID();
  const std::string sid = std::to_string(id);
  AddItem(id, 1);                                           // the stale block of that id
  AddItem(id + 1, 2, std::make_unique<TFakeWatch>(true));   // its notifier has ended
  AddItem(id + 2, 3, std::make_unique<TFakeWatch>(false));  // still running, not yet asked
  AddItem(id + 3, 4);                                       // notifier unknown: waits
  std::strcpy(launcher.Alarm.AlarmName, "Fresh");
  launcher.Notifier = std::make_unique<TFakeWatch>(false);
  dm_->RegisterBroadcastItem(launcher);
  EXPECT_FALSE(launcher.Notifier);  // the list holds it now
  EXPECT_EQ(Traces(),
            (std::vector<std::string>{
                Line("BroadcastItem with ThreadID = " + sid + " replaced by a newer one. ("),
                Line("BroadcastItem with ThreadID = " + std::to_string(id + 1) +
                     " dropped: its notifier has ended. ("),
                Line("Alarm \"Fresh\" added to BroadcastList (")}));
  EXPECT_EQ(ItemIds(), (std::vector<std::uint32_t>{id + 2, id + 3, id}));

  // The newer launcher's notifier asks: it gets its own block.
  Deliver(&TDM::AlarmTestPipeIAPipeMessage, EncodeAlarmRequest(id));
  EXPECT_EQ(ItemIds(), (std::vector<std::uint32_t>{id + 2, id + 3}));
  EXPECT_TRUE(Traced(Line("Finished broadcasting by launcher " + sid + " (")));

  // Its notifier ends without asking; a request for its id (a later notifier given the same id)
  // finds nothing, and nothing is sent.
  (*dm_->BroadcastList)[0]->Notifier = std::make_unique<TFakeWatch>(true);
  const std::size_t before = Traces().size();
  Deliver(&TDM::AlarmTestPipeIAPipeMessage, EncodeAlarmRequest(id + 2));
  EXPECT_EQ(ItemIds(), (std::vector<std::uint32_t>{id + 3}));
  EXPECT_EQ(Traces().size(), before + 1);
  EXPECT_TRUE(Traced(Line("BroadcastItem with ThreadID = " + std::to_string(id + 2) +
                          " dropped: its notifier has ended. (")));
}

// The real road: a notifier that is ready and then crashes before it asks. Its launcher hands
// the hub a watch on it; once it has ended, its block is dropped at the next look at the list.
TEST_F(CoreTest, TheBlockOfANotifierThatCrashedBeforeAskingIsDropped) {
  test::SetEnv("KESTRONE_MODE", "crash");
  Order(EncodeAlarmOrder("Crashed", "", {}));
  auto launchers = Launchers();
  ASSERT_EQ(launchers.size(), 1u);
  const std::uint32_t id = launchers[0]->ThreadID();
  ASSERT_TRUE(test::PumpUntil([&] { return launchers[0]->Done.load(); }));
  ASSERT_EQ(ItemIds(), std::vector<std::uint32_t>{id});
  ASSERT_TRUE((*dm_->BroadcastList)[0]->Notifier);
  ASSERT_TRUE(test::PumpUntil([&] { return (*dm_->BroadcastList)[0]->Notifier->Ended(); }));
  Deliver(&TDM::AlarmTestPipeIAPipeMessage, EncodeAlarmRequest(id));
  EXPECT_TRUE(ItemIds().empty());
  const std::string sid = std::to_string(id);
  EXPECT_TRUE(
      Traced(Line("BroadcastItem with ThreadID = " + sid + " dropped: its notifier has ended. (")));
  EXPECT_FALSE(Traced(Line("Finished broadcasting by launcher " + sid + " (")));
}

TEST_F(CoreTest, SwitchTextAddsRemindOnlyForTheExactSwitchAfterABlank) {
  struct TCase {
    const char* commandLine;
    bool remind;
  };
  const TCase cases[] = {{"", false},          {"x /remind", true}, {"abc /remind def", true},
                         {" /remind", true},   {"/remind", false},  {"x /Remind", false},
                         {"x /reminder", true}};
  for (const TCase& c : cases) {
    TKestroneTestModeLauncher launcher(*dm_, dm_->LauncherSettings);
    std::strncpy(launcher.Info.CommandLine, c.commandLine, sizeof launcher.Info.CommandLine - 1);
    std::string expected = "/launcher_id:" + std::to_string(launcher.ThreadID()) + " /agentmode";
    if (c.remind) expected += " /remind";
    EXPECT_EQ(launcher.SwitchText(), expected) << c.commandLine;
  }
}

TEST_F(CoreTest, LauncherTerminatedBeforeItStartsNeverRunsItsBody) {
  TKestroneTestModeLauncher launcher(*dm_, dm_->LauncherSettings);
  launcher.Info.HasAlarm = 1;
  launcher.Terminate();
  launcher.Start();
  launcher.WaitFor();
  EXPECT_FALSE(launcher.Done);
  EXPECT_TRUE(Traces().empty());
}

TEST_F(CoreTest, EmptyOrderDoesNothing) {
  Order({});
  EXPECT_EQ(idleResets_, 0);
  EXPECT_TRUE(Launchers().empty());
  EXPECT_TRUE(Traces().empty());
}

TEST_F(CoreTest, CommandOrderStartsTheCommandLineAndIsReapedByTheNextOrder) {
  std::string marker = test::TempPath("zrv_marker");
  Order(EncodeCommandOrder(test::TouchCommandLine(marker, "\"two words\" 'single q'")));
  EXPECT_EQ(idleResets_, 1);
  auto launchers = Launchers();
  ASSERT_EQ(launchers.size(), 1u);
  std::string id = std::to_string(launchers[0]->ThreadID());
  EXPECT_EQ(Traces(), std::vector<std::string>{Line("New launcher " + id + " started. (")});
  ASSERT_TRUE(test::PumpUntil([&] { return launchers[0]->Done.load(); }));
  ASSERT_TRUE(test::PumpUntil([&] { return !test::ReadLines(marker).empty(); }));
#ifdef _WIN32
  // Windows hands the command line over whole; quotes are the program's to read.
  EXPECT_EQ(test::ReadLines(marker)[0], "two words");
#else
  EXPECT_EQ(test::ReadLines(marker), (std::vector<std::string>{"two words", "single q"}));
#endif
  EXPECT_TRUE(Traced(Line("Launcher " + id + " is done. (")));

  Order(EncodeCommandOrder(test::TouchCommandLine(test::TempPath("zrv_marker2"))));
  EXPECT_TRUE(Traced(Line("A reference to terminated launcher " + id + " was removed. (")));
  EXPECT_EQ(Launchers().size(), 1u);
  EXPECT_EQ(idleResets_, 2);
  test::PumpUntil([&] { return AllDone(); });
  test::RemoveFile(marker);
}

TEST_F(CoreTest, FinishedLaunchersAreReapedNewestFirstBeforeTheNextOneIsCreated) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    Order(EncodeCommandOrder(test::TouchCommandLine(test::TempPath("zrv_reap"))));
    ids.push_back(std::to_string(Launchers().back()->ThreadID()));
  }
  ASSERT_TRUE(test::PumpUntil([&] { return AllDone(); }));
  std::size_t before = Traces().size();
  Order(EncodeCommandOrder(test::TouchCommandLine(test::TempPath("zrv_reap"))));
  auto lines = Traces();
  ASSERT_EQ(lines.size(), before + 4);
  EXPECT_EQ(lines[before],
            Line("A reference to terminated launcher " + ids[2] + " was removed. ("));
  EXPECT_EQ(lines[before + 1],
            Line("A reference to terminated launcher " + ids[1] + " was removed. ("));
  EXPECT_EQ(lines[before + 2],
            Line("A reference to terminated launcher " + ids[0] + " was removed. ("));
  EXPECT_EQ(lines[before + 3].rfind("New launcher ", 0), 0u);
  test::PumpUntil([&] { return AllDone(); });
}

TEST_F(CoreTest, FailureInsideTheHandlerIsTracedAndTheIdleTimersStillReset) {
  dm_->LauncherList.reset();  // what a failed creation of the hub leaves behind
  Order(EncodeCommandOrder("anything"));
  EXPECT_EQ(Traces(),
            std::vector<std::string>{
                Line("The launcher list does not exist - Could not fetch RunAs info from pipe (")});
  EXPECT_EQ(idleResets_, 1);
}

TEST_F(CoreTest, OneByteOrderIsACommandOrderWithAnEmptyCommandLine) {
  dm_->LauncherSettings.retryPauseMs = 20;
  Order({7});
  auto launchers = Launchers();
  ASSERT_EQ(launchers.size(), 1u);
  EXPECT_EQ(CommandLineText(launchers[0]->Info), "");
  EXPECT_FALSE(HasAlarm(launchers[0]->Info));
  EXPECT_EQ(Traces().size(), 1u);  // no alarm line
}

TEST_F(CoreTest, OrderHandledInsideTheStopWalkIsStoppedToo) {
  // A command-mode launcher that can never start keeps asking the main thread to process its
  // messages. While the stop walk waits for it, such a request delivers a further launch order
  // on this same thread; that launcher must be stopped as well, and nobody freed twice.
  dm_->LauncherSettings.retryPauseMs = 1000;
  const std::string never = "zrv-no-such-program-" + test::UniqueName("x");
  Order(EncodeCommandOrder(never));
  auto first = Launchers();
  ASSERT_EQ(first.size(), 1u);
  const std::string firstId = std::to_string(first[0]->ThreadID());
  // Serve only the launcher's requests here (no posted message runs on this side), and let two
  // of its message pumps go by: the one before its first start attempt and the first one of its
  // retry loop. It then sleeps before its next pump.
  for (int pump = 0; pump < 2; ++pump) {
    std::atomic<bool> pumped{false};
    Application().Post([&pumped] { pumped = true; });
    auto deadline = std::chrono::steady_clock::now() + test::kWaitLimit;
    while (!pumped && std::chrono::steady_clock::now() < deadline) {
      Application().ServeRequests();
      Application().WaitForRequest(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(pumped);
  }
  std::vector<std::uint8_t> nested = EncodeCommandOrder(never);
  Application().Post([this, nested] { Order(nested); });
  dm_->TerminateLaunchers();
  EXPECT_FALSE(dm_->LauncherList);

  std::map<std::string, int> freed;
  for (const std::string& line : Traces()) {
    if (line.rfind("Launcher ", 0) == 0 &&
        line.find(" terminated and freed. (") != std::string::npos)
      ++freed[line];
  }
  ASSERT_EQ(freed.size(), 2u) << "the nested order's launcher was not stopped";
  for (auto& [line, count] : freed) EXPECT_EQ(count, 1) << line;
  EXPECT_TRUE(Traced(Line("Launcher " + firstId + " terminated and freed. (")));
}

#ifndef _WIN32
// Work that the server's deactivation runs while the hub is freed throws: the hub is still taken
// down, and the agent ends as after any uncaught error, with the report and exit code 1 (not
// through std::terminate). Linux only: on Windows the report is a message box that a death test
// cannot dismiss; the code path is the same.
TEST(CoreDeathTest, AFailureWhileTheHubClosesItsChannelsEndsWithTheReportAndCodeOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto* dm = new TDM();
        dm->AlarmTestPipeIA->SetPipeName(test::UniqueName("zrv_core_close_"));
        dm->AlarmTestPipeIA->SetActive(true);
        Application().Post([] { throw Exception("Closing went wrong"); });
        delete dm;
      },
      testing::ExitedWithCode(1), "Closing went wrong\\.");
}
// A main-thread contract broken (a programming error) is reported and ends the program with exit
// code 1, as an uncaught error does, in every build that has the checks (the packages too).
TEST(CoreDeathTest, AMainThreadContractBrokenEndsWithTheReportAndCodeOne) {
#ifdef ZRV_THREAD_CHECKS
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::thread other([] { Application().ProcessMessages(); });
        other.join();
      },
      testing::ExitedWithCode(1),
      "ProcessMessages: called from a thread other than the main thread");
#else
  GTEST_SKIP() << "built without the thread checks";
#endif
}
#endif

// A launcher whose body is scripted: it marks itself done at once and, when `pumpWhenDone`, then
// has the main thread process its messages (as a command-mode launcher's PumpMessages does)
// before its thread ends. Freeing it therefore runs message processing nested in the freeing.
class TScriptedLauncher : public TKestroneTestModeLauncher {
 public:
  TScriptedLauncher(TDM& dm, bool pumpWhenDone)
      : TKestroneTestModeLauncher(dm, TLauncherSettings{}), pumpWhenDone_(pumpWhenDone) {}
  ~TScriptedLauncher() override {
    WaitFor();
    ++destroyed;
  }
  static inline int destroyed = 0;

 protected:
  void Execute() override {
    Done.store(true);
    if (pumpWhenDone_) Synchronize([] { Application().ProcessMessages(); });
  }

 private:
  const bool pumpWhenDone_;
};

// The reaping walk of a launch order frees a finished launcher, and inside that free the main
// thread processes a further launch order, whose own walk reaps an entry the outer walk still
// has to visit and adds a launcher. Every finished launcher is freed exactly once (a second free
// is a use after free, which the ASan build reports), none is missed, and both new launchers
// (which never finish here) stay listed.
TEST_F(CoreTest, OrderHandledNestedInTheReapingWalkFreesNothingTwiceAndMissesNothing) {
  dm_->LauncherSettings.retryPauseMs = 20;
  TScriptedLauncher::destroyed = 0;
  auto oldest = new TScriptedLauncher(*dm_, false);
  auto nester = new TScriptedLauncher(*dm_, true);
  auto newest = new TScriptedLauncher(*dm_, false);
  const std::vector<std::string> ids = {std::to_string(oldest->ThreadID()),
                                        std::to_string(nester->ThreadID()),
                                        std::to_string(newest->ThreadID())};
  {
    TListLock lock(*dm_->LauncherList);
    for (TScriptedLauncher* launcher : {oldest, nester, newest}) {
      lock.Items().Add(launcher);
      launcher->Start();
    }
  }
  // The plain ones have ended; the nester is done and waits in its request (nothing here serves
  // it before the walk does).
  ASSERT_TRUE(test::WaitUntil(
      [&] { return oldest->Finished() && newest->Finished() && nester->Done.load(); }));
  const std::string never = "zrv-no-such-program-" + test::UniqueName("x");
  Application().Post([this, never] { Order(EncodeCommandOrder(never + "-inner")); });
  Order(EncodeCommandOrder(never + "-outer"));

  EXPECT_EQ(TScriptedLauncher::destroyed, 3);
  std::map<std::string, int> reaped;
  const std::string prefix = "A reference to terminated launcher ";
  for (const std::string& line : Traces()) {
    if (line.rfind(prefix, 0) != 0) continue;
    ++reaped[line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size())];
  }
  for (const std::string& id : ids) EXPECT_EQ(reaped[id], 1) << "launcher " << id;
  EXPECT_EQ(reaped.size(), 3u);
  std::vector<std::string> commands;
  for (TKestroneTestModeLauncher* launcher : Launchers())
    commands.push_back(CommandLineText(launcher->Info));
  EXPECT_EQ(commands, (std::vector<std::string>{never + "-inner", never + "-outer"}));
}

}  // namespace
}  // namespace zrv
