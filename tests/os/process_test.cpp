#include "platform/os/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

#include "tests/os/os_test_util.h"

namespace zrv::os {
namespace {

using test::ChildProgram;
using test::NotifierProgram;
using test::Quoted;
using test::TScopedEnv;
using test::TScratchDir;

// The child's report as field -> value.
std::map<std::string, std::string> ReadReport(const std::string& path) {
  std::map<std::string, std::string> fields;
  std::istringstream text(test::ReadText(path));
  for (std::string line; std::getline(text, line);) {
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) fields[line.substr(0, colon)] = line.substr(colon + 1);
  }
  return fields;
}

std::string ReportCommand(const std::string& report, int delayMs, const std::string& handle,
                          const std::string& args = "") {
  return Quoted(ChildProgram()) + " report " + Quoted(report) + " " + std::to_string(delayMs) +
         " " + handle + (args.empty() ? "" : " " + args);
}

// The child writes its report under another name and renames it when complete; still, under Wine
// a run on a loaded machine once read a report without its last line. So the report counts once
// its last field is there.
bool WaitForReport(const std::string& path) {
  return test::WaitUntil([&] { return ReadReport(path).count("sigpipe") != 0; });
}

// No child of ours is left unreaped, and the one with `pid` is gone (checked where pids exist).
void ExpectNoZombie(std::uint32_t pid) {
  EXPECT_TRUE(test::WaitUntil([&] { return test::ZombieChildren() == 0; }));
  EXPECT_TRUE(test::WaitUntil([&] { return !test::PidExists(pid); }));
}

TEST(ChildProcessTest, StartsWithArgumentsDirectoryAndOurEnvironment) {
  TScratchDir dir;
  const std::string report = dir.File("report.txt");
  TScopedEnv probe("ZRV_CHILD_PROBE", "probe-value");
  auto child = TChildProcess::Start(ReportCommand(report, 0, "-", "one \"two words\""),
                                    {.workDir = dir.Path()})
                   .ValueOr(nullptr);
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(WaitForReport(report));
  auto fields = ReadReport(report);
  EXPECT_EQ(fields["args"], "one|two words");
  EXPECT_TRUE(std::filesystem::equivalent(fields["cwd"], dir.Path())) << fields["cwd"];
  EXPECT_EQ(fields["probe"], "probe-value");
}

// The agent ignores SIGPIPE; what it starts gets the default back (Linux; no such signal on
// Windows).
TEST(ChildProcessTest, ChildGetsTheDefaultBrokenPipeHandling) {
  os::IgnoreBrokenPipes();
  TScratchDir dir;
  const std::string report = dir.File("report.txt");
  auto child = TChildProcess::Start(ReportCommand(report, 0, "-")).ValueOr(nullptr);
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(WaitForReport(report));
  EXPECT_EQ(ReadReport(report)["sigpipe"], test::kNotifyProtocol ? "default" : "-");
}

// The program is handed to the system as its path and arguments, never as text to be split
// again: it starts from a directory of any name, with exactly its arguments.
TEST(ChildProcessTest, StartProgramStartsFromADirectoryOfAnyName) {
  TScratchDir base;
  int index = 0;
  for (const std::string& name : test::AwkwardDirectoryNames()) {
    SCOPED_TRACE(name);
    const std::string dir = base.Path() + test::kPathSeparator + name;
    const std::string file = test::ProgramFile("os_test_child");
    ASSERT_TRUE(test::CopyProgramInto(ChildProgram(), dir, file));
    const std::string report = base.File("report" + std::to_string(index++) + ".txt");
    auto started =
        TChildProcess::StartProgram(dir + test::kPathSeparator + file,
                                    {"report", report, "0", "-", "/launcher_id:7", "/agentmode"},
                                    {.workDir = dir, .watchReady = true});
    const std::string failure = started.Failure().detail;
    auto child = std::move(started).ValueOr(nullptr);
    ASSERT_NE(child, nullptr) << failure;
    EXPECT_EQ(failure, "");
    ASSERT_TRUE(WaitForReport(report));
    EXPECT_EQ(ReadReport(report)["args"], "/launcher_id:7|/agentmode");
  }
}

TEST(ChildProcessTest, StartProgramSaysWhyAProgramCannotStart) {
  TScratchDir dir;
  auto started = TChildProcess::StartProgram(dir.File(test::ProgramFile("missing")), {"/x"},
                                             {.watchReady = true});
  const std::string failure = started.Failure().detail;
  EXPECT_FALSE(started);
#ifdef _WIN32
  EXPECT_NE(failure, "");  // the system's own wording
#else
  EXPECT_EQ(failure, "No such file or directory");
#endif
}

TEST(ChildProcessTest, ChildInheritsNoHandleOfOurs) {
  test::TInheritable inheritable;
  ASSERT_TRUE(test::HandleIsOpen(inheritable.Number()));
  for (bool watchReady : {false, true}) {
    SCOPED_TRACE(watchReady);
    TScratchDir dir;
    const std::string report = dir.File("report.txt");
    auto child =
        TChildProcess::Start(ReportCommand(report, 0, std::to_string(inheritable.Number())),
                             {.watchReady = watchReady})
            .ValueOr(nullptr);
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(WaitForReport(report));
    auto fields = ReadReport(report);
    EXPECT_EQ(fields["handle"], "closed");
    EXPECT_EQ(fields["fds"], test::kNotifyProtocol ? "0 1 2" : "-");
  }
}

// Linux: the agent's per-user pipe is passed to the started program in ZRV_AGENT_PIPE when given,
// replacing one the agent inherited; Windows passes nothing (the pipe's name says where it is).
TEST(ChildProcessTest, TheUserPipeIsPassedOnlyWhereThePlatformNeedsIt) {
  TScopedEnv inherited("ZRV_AGENT_PIPE", "/inherited/pipe");
  for (const std::string& userPipe :
       {std::string(), std::string("/run/user/1/ZRV_AlarmTestIA_u")}) {
    SCOPED_TRACE(userPipe);
    TScratchDir dir;
    const std::string report = dir.File("report.txt");
    auto child = TChildProcess::Start(ReportCommand(report, 0, "-"), {.userPipe = userPipe})
                     .ValueOr(nullptr);
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(WaitForReport(report));
    const std::string passed = ReadReport(report)["agentpipe"];
    EXPECT_EQ(passed, test::kNotifyProtocol && !userPipe.empty() ? userPipe : "/inherited/pipe");
  }
}

TEST(ChildProcessTest, NotifySocketIsOursOnlyWhenReadinessIsWatched) {
  TScopedEnv inherited("NOTIFY_SOCKET", "@inherited");
  for (bool watchReady : {false, true}) {
    SCOPED_TRACE(watchReady);
    TScratchDir dir;
    const std::string report = dir.File("report.txt");
    auto child = TChildProcess::Start(ReportCommand(report, 0, "-"), {.watchReady = watchReady})
                     .ValueOr(nullptr);
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(WaitForReport(report));
    const std::string notify = ReadReport(report)["notify"];
    if (!test::kNotifyProtocol) {
      EXPECT_EQ(notify, "@inherited");  // the environment is passed on unchanged
    } else if (watchReady) {
      EXPECT_EQ(notify.substr(0, 1), "/") << "a path, never an abstract name";
      EXPECT_NE(notify, "@inherited");
    } else {
      EXPECT_EQ(notify, "(unset)");
    }
  }
}

TEST(ChildProcessTest, StartFailsWhenNothingCanBeStarted) {
  TScratchDir dir;
  const std::string lines[] = {
      "",
      "   ",
      Quoted(dir.File("missing-program")),
      "zrv-no-such-program-on-any-path",
      "'unbalanced " + ChildProgram(),
  };
  for (const std::string& line : lines) {
    EXPECT_FALSE(TChildProcess::Start(line)) << line;
    EXPECT_FALSE(TChildProcess::Start(line, {.watchReady = true})) << line;
  }
}

// A start that fails says why, and a missing program gets the same reason whether it is started
// from a command line or from its path.
TEST(ChildProcessTest, StartSaysWhyNothingCouldBeStarted) {
  TScratchDir dir;
  const std::string missing = dir.File("missing-program");
  const std::string lines[] = {"", Quoted(missing), "zrv-no-such-program-on-any-path"};
  for (const std::string& line : lines) {
    auto started = TChildProcess::Start(line);
    EXPECT_FALSE(started) << line;
    EXPECT_FALSE(started.Failure().detail.empty()) << line;
  }
  auto fromLine = TChildProcess::Start(Quoted(missing));
  auto fromPath = TChildProcess::StartProgram(missing, {});
  EXPECT_FALSE(fromLine);
  EXPECT_FALSE(fromPath);
  EXPECT_EQ(fromLine.Failure().detail, fromPath.Failure().detail);
  EXPECT_EQ(fromLine.Failure().kind, fromPath.Failure().kind);
  auto started = TChildProcess::Start(Quoted(ChildProgram()));
  ASSERT_TRUE(started);
  EXPECT_NE(started.Value(), nullptr);
  EXPECT_EQ(started.Failure().kind, TFailureKind::None);  // a failure on failure only
}

TEST(ChildProcessTest, DestroyingTheObjectLeavesTheProgramRunningAndItIsReaped) {
  TScratchDir dir;
  const std::string report = dir.File("report.txt");
  auto child = TChildProcess::Start(ReportCommand(report, 300, "-")).ValueOr(nullptr);
  ASSERT_NE(child, nullptr);
  const std::uint32_t pid = child->HandleValue();
  child.reset();
  EXPECT_TRUE(WaitForReport(report));
  ExpectNoZombie(pid);
}

struct TReadyCase {
  const char* mode;
  const char* delayMs;
  std::uint32_t timeoutMs;
  TReadyResult expected;
  // Where the system leaves a choice, the other result it may give (else the same as expected).
  std::optional<TReadyResult> alsoAllowed = std::nullopt;
};

class ReadinessTest : public testing::TestWithParam<TReadyCase> {};

TEST_P(ReadinessTest, NotifierModeGivesItsResultAndLeavesNoZombie) {
  const TReadyCase& c = GetParam();
  TScratchDir dir;
  const std::string log = dir.File("kestrone.log");
  TScopedEnv logEnv("KESTRONE_LOG", log);
  TScopedEnv modeEnv("KESTRONE_MODE", c.mode);
  TScopedEnv delayEnv("KESTRONE_DELAY_MS", c.delayMs);
  auto child = TChildProcess::Start(Quoted(NotifierProgram()) + " /launcher_id:9 /agentmode",
                                    {.workDir = dir.Path(), .watchReady = true})
                   .ValueOr(nullptr);
  ASSERT_NE(child, nullptr);
  const std::uint32_t pid = child->HandleValue();
  const TReadyResult result = child->WaitReady(c.timeoutMs);
  if (result != c.alsoAllowed) {
    EXPECT_EQ(result, c.expected);
  }
  if (c.expected == TReadyResult::Ready && std::string(c.mode) != "exit") {
    EXPECT_EQ(child->WaitReady(0), TReadyResult::Ready);  // readiness is seen once for good
  }
  // Started with its switches, whatever came after (a slow start may still be on its way).
  EXPECT_TRUE(test::WaitUntil([&] {
    return test::ReadText(log).find("started /launcher_id:9 /agentmode\n") != std::string::npos;
  })) << test::ReadText(log);
  child->Kill();
  child.reset();
  ExpectNoZombie(pid);
}

const std::uint32_t kLongWait = static_cast<std::uint32_t>(test::kWaitLimit.count());

INSTANTIATE_TEST_SUITE_P(
    Modes, ReadinessTest,
    testing::Values(TReadyCase{"no-request", "0", kLongWait, TReadyResult::Ready},
                    TReadyCase{"late-ready", "400", kLongWait, TReadyResult::Ready},
                    TReadyCase{"crash", "0", kLongWait, TReadyResult::Ready},
                    TReadyCase{"never-ready", "0", 800, TReadyResult::TimedOut},
                    // Ended before it was ever ready: a failed wait on every platform, though
                    // Windows' WaitForInputIdle may report such a program idle at once (Wine
                    // mostly does); never a time-out.
                    TReadyCase{"exit", "0", kLongWait, TReadyResult::Failed}),
    [](const testing::TestParamInfo<TReadyCase>& info) {
      std::string name = info.param.mode;
      std::erase(name, '-');
      return name;
    });

// A watch tells when the program has ended, however it ends: by itself after its object is gone
// (the reaper then reaps it on Linux), or killed through its object. It outlives the object.
TEST(ChildProcessTest, AWatchSeesTheProgramEndAfterItsObjectIsGoneOrAfterAKill) {
  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "killed" : "ends by itself");
    TScratchDir dir;
    const std::string report = dir.File("report.txt");
    auto child =
        TChildProcess::Start(ReportCommand(report, kill ? 60000 : 400, "-")).ValueOr(nullptr);
    ASSERT_NE(child, nullptr);
    const std::unique_ptr<TProcessWatch> watch = child->Watch();
    ASSERT_NE(watch, nullptr);
    EXPECT_FALSE(watch->Ended());
    const std::unique_ptr<TProcessWatch> second = child->Watch();
    if (kill) child->Kill();
    const std::uint32_t pid = child->HandleValue();
    child.reset();
    EXPECT_TRUE(test::WaitUntil([&] { return watch->Ended() && second->Ended(); }));
    ExpectNoZombie(pid);
  }
}

TEST(ChildProcessTest, KillEndsAProgramThatIsNotReady) {
  TScratchDir dir;
  TScopedEnv modeEnv("KESTRONE_MODE", "never-ready");
  TScopedEnv logEnv("KESTRONE_LOG", dir.File("kestrone.log"));
  auto child =
      TChildProcess::Start(Quoted(NotifierProgram()) + " /launcher_id:1", {.watchReady = true})
          .ValueOr(nullptr);
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(test::WaitUntil([&] { return std::filesystem::exists(dir.File("kestrone.log")); }));
  const std::uint32_t pid = child->HandleValue();
  child->Kill();
  // After the kill the program can never become ready.
  EXPECT_NE(child->WaitReady(kLongWait), TReadyResult::Ready);
  child.reset();
  ExpectNoZombie(pid);
}

}  // namespace
}  // namespace zrv::os
