#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/ZRVCommon.h"
#include "platform/os/files.h"
#include "platform/os/instance_guard.h"
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#endif
#include "platform/os/user.h"
#include "tests/os/os_test_util.h"
#ifndef _WIN32
#include "tests/support/attacker_posix.h"
#endif

namespace zrv::os {
namespace {

using test::TScopedEnv;

TEST(OsTest, UserNameIsAShortNonEmptyLoginName) {
  const std::string name = UserName();
  EXPECT_FALSE(name.empty());
  EXPECT_LE(name.size(), 255u);
  EXPECT_EQ(name.find('\0'), std::string::npos);
  EXPECT_EQ(CurrentUserName(), name);
}

TEST(OsTest, ExeDirectoryHoldsThisProgramAndEndsWithASeparator) {
  const std::string dir = ExeDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), test::kPathSeparator);
  EXPECT_TRUE(std::filesystem::exists(dir + test::ProgramFile("os_tests")));
}

TEST(OsTest, RunAsServerAccountComesFromTheEnvironment) {
  {
    TScopedEnv env("ZRV_RUNAS_ACCOUNT", "", true);
    EXPECT_EQ(RunAsServerAccount(), test::kDefaultRunAsAccount);
  }
  {
    TScopedEnv env("ZRV_RUNAS_ACCOUNT", "svc-runas");
    EXPECT_EQ(RunAsServerAccount(), "svc-runas");
  }
}

// The directory the Linux guard makes for itself without a private runtime directory (removed by
// the tests that make it: the agent's own, "ZRVAgent", stays for its next start).
std::string FallbackGuardDir(const std::string& name) {
#ifdef _WIN32
  (void)name;
  return "";
#else
  return "/tmp/" + name + "-" + std::to_string(geteuid());
#endif
}

// Linux holds the guard two ways, by whether the user has a private runtime directory (a lock
// file there, else one in a 0700 directory of the user's own under /tmp); Windows ignores the
// variable. Both must behave alike.
TEST(InstanceGuardTest, SecondHolderInTheSessionSeesTheFirst) {
  test::TScratchDir runtime;
  std::filesystem::permissions(runtime.Path(), std::filesystem::perms::owner_all);
  for (const std::string& runtimeDir : {std::string(), runtime.Path()}) {
    SCOPED_TRACE("XDG_RUNTIME_DIR=" + runtimeDir);
    TScopedEnv env("XDG_RUNTIME_DIR", runtimeDir, runtimeDir.empty());
    const std::string name = test::UniqueName("ZRVAgentTest");
    auto first = TInstanceGuard::Create(name);
    ASSERT_TRUE(first) << first.Failure().detail;
    std::unique_ptr<TInstanceGuard> guard = std::move(first).Value();
    ASSERT_NE(guard, nullptr);
    auto again = TInstanceGuard::Create(name);
    EXPECT_EQ(again.Failure().kind, TFailureKind::AlreadyExists);

    auto unrelated = TInstanceGuard::Create(name + "x");
    EXPECT_TRUE(unrelated);

    guard.reset();
    std::move(again).ValueOr(nullptr).reset();
    // Released (on Linux without SO_PASSRIGHTS the socket's close may run a moment later).
    EXPECT_TRUE(test::PumpUntil([&] {
      auto next = TInstanceGuard::Create(name);
      return static_cast<bool>(next);
    }));
    std::error_code ignored;
    for (const std::string& made : {name, name + "x"}) {
      if (!FallbackGuardDir(made).empty())
        std::filesystem::remove_all(FallbackGuardDir(made), ignored);
    }
  }
}

#ifndef _WIN32
// Without a private runtime directory, a fallback directory that is not ours alone (left open,
// a symlink, another account's) is never used: the agent runs unguarded rather than trusting a
// lock that another account could hold. Each case: two guards in one session both count as first.
TEST(InstanceGuardTest, AFallbackDirectoryNotOursAloneLeavesTheAgentUnguarded) {
  TScopedEnv env("XDG_RUNTIME_DIR", "", true);
  test::TScratchDir target;
  std::filesystem::permissions(target.Path(), std::filesystem::perms::owner_all);
  struct TCase {
    const char* name;
    std::function<bool(const std::string& dir)> squat;  // false: cannot be set up here
  };
  const TCase cases[] = {
      {"OpenToAll",
       [](const std::string& dir) {
         return mkdir(dir.c_str(), 0700) == 0 && chmod(dir.c_str(), 0777) == 0;
       }},
      {"Symlink",
       [&](const std::string& dir) { return symlink(target.Path().c_str(), dir.c_str()) == 0; }},
      {"AnotherAccounts",
       [](const std::string& dir) {
         const std::optional<test::TAccount> nobody = test::NobodyAccount();
         return geteuid() == 0 && nobody && mkdir(dir.c_str(), 0700) == 0 &&
                chown(dir.c_str(), nobody->uid, nobody->gid) == 0;
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = test::UniqueName("ZRVAgentTest");
    const std::string dir = FallbackGuardDir(name);
    if (!c.squat(dir)) {
      std::filesystem::remove_all(dir);
      continue;  // needs root and an account nobody
    }
    auto guard = TInstanceGuard::Create(name);
    auto again = TInstanceGuard::Create(name);
    ASSERT_TRUE(guard);
    EXPECT_NE(guard.Value(), nullptr);
    EXPECT_TRUE(again);
    EXPECT_TRUE(std::filesystem::is_empty(target.Path())) << "nothing made through the link";
    std::filesystem::remove_all(dir);
  }
}
#endif

TEST(InstanceGuardTest, ANameTooLongForTheSystemCountsAsFirst) {
  auto guard = TInstanceGuard::Create(std::string(300, 'g'));
  ASSERT_TRUE(guard);
  EXPECT_NE(guard.Value(), nullptr);
}

TEST(AppendToFileTest, LinesFromManyWritersStayWhole) {
  test::TScratchDir dir;
  const std::string path = dir.File("log.txt");
  constexpr int kWriters = 4;
  constexpr int kLines = 50;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const std::string line = std::string(100, static_cast<char>('a' + w)) + "\n";
      for (int i = 0; i < kLines; ++i) ASSERT_TRUE(AppendToFile(path, line));
    });
  }
  for (std::thread& writer : writers) writer.join();
  std::istringstream text(test::ReadText(path));
  int count = 0;
  for (std::string line; std::getline(text, line); ++count) {
    ASSERT_EQ(line.size(), 100u);
    EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos) << line;
  }
  EXPECT_EQ(count, kWriters * kLines);
  EXPECT_FALSE(AppendToFile(dir.File("missing-dir/log.txt"), "x\n"));
}

// A path that names something a writer could wait on (a FIFO with no reader; a named pipe) is
// never written to and never holds the caller.
TEST(AppendToFileTest, APathThatIsNoRegularFileIsRefusedAtOnce) {
  test::TScratchDir dir;
  test::TWaitingSink sink(dir.Path());
  ASSERT_FALSE(sink.Path().empty());
  std::atomic<bool> done{false};
  std::atomic<bool> appended{true};
  std::thread writer([&] {
    appended = AppendToFile(sink.Path(), "line\n");
    done = true;
  });
  const bool returned = test::PumpUntil([&] { return done.load(); });
  if (!returned) sink.Release();  // lets a writer that waits go, so the test can end
  writer.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(appended);
  EXPECT_FALSE(sink.Written());
}

// Anyone who can read a shared trace file can hold the lock its Windows appenders take turns on,
// for as long as they like. A writer never waits for it: the text is dropped and the call
// returns; once the lock is free, text is written again. (Linux appends with O_APPEND and takes
// no lock: a held flock changes nothing there.)
TEST(AppendToFileTest, AHeldLockNeverHoldsTheWriter) {
  test::TScratchDir dir;
  const std::string path = dir.File("trace.txt");
  ASSERT_TRUE(AppendToFile(path, "before\n"));
  test::TFileLockHolder holder(path);
  ASSERT_TRUE(holder.Held());
  std::atomic<bool> done{false};
  std::atomic<bool> appended{false};
  std::thread writer([&] {
    appended = AppendToFile(path, "while held\n");
    done = true;
  });
  const bool returned = test::PumpUntil([&] { return done.load(); });
  if (!returned) holder.Release();  // lets a writer that waits go, so the test can end
  writer.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(appended.load(), !test::kHeldLockDropsText);
  holder.Release();
  EXPECT_TRUE(AppendToFile(path, "after\n"));
  EXPECT_EQ(test::ReadText(path),
            test::kHeldLockDropsText ? "before\nafter\n" : "before\nwhile held\nafter\n");
}

// A writer given patience (the notifiers' shared log) waits its turn instead: the line lands
// whole once the holder lets go, and nothing is lost. The holder here lets go after a moment, as
// another appender does after its one write.
TEST(AppendToFileTest, AWriterWithPatienceWaitsForItsTurn) {
  test::TScratchDir dir;
  const std::string path = dir.File("log.txt");
  ASSERT_TRUE(AppendToFile(path, "before\n"));
  test::TFileLockHolder holder(path);
  ASSERT_TRUE(holder.Held());
  std::atomic<bool> appended{false};
  std::thread writer([&] { appended = AppendToFile(path, "waited\n", std::chrono::minutes(1)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the writer meets the held lock
  holder.Release();
  writer.join();
  EXPECT_TRUE(appended.load());
  EXPECT_EQ(test::ReadText(path), "before\nwaited\n");
}

#ifndef _WIN32
// Linux: the lines go only into a regular file of the user's own. A symbolic link in the last
// place of the path is never followed (another account cannot point the lines at a file of its
// choosing), a new file is readable by its owner alone whatever the umask, and a file that another
// account owns (made there first, to read along) is refused. Windows has no such checks: there the
// file gets the security its directory hands down (docs/operations.md, Traces).
TEST(AppendToFileTest, LinuxWritesOnlyARegularFileOfTheUsersOwnNeverThroughALink) {
  test::TScratchDir dir;
  const std::string path = dir.File("trace.log");
  const mode_t umaskBefore = umask(0);
  const bool created = AppendToFile(path, "first\n");
  umask(umaskBefore);
  ASSERT_TRUE(created);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  const std::string link = dir.File("link.log");
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  EXPECT_FALSE(AppendToFile(link, "through the link\n"));
  EXPECT_EQ(test::ReadText(path), "first\n");

  const std::optional<test::TAccount> nobody = test::NobodyAccount();
  if (geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root and an account nobody to own a file";
  const std::string theirs = dir.File("theirs.log");
  ASSERT_TRUE(AppendToFile(theirs, ""));
  ASSERT_EQ(chown(theirs.c_str(), nobody->uid, nobody->gid), 0);
  EXPECT_FALSE(AppendToFile(theirs, "read along\n"));
  EXPECT_EQ(test::ReadText(theirs), "");
}
#endif

}  // namespace
}  // namespace zrv::os
