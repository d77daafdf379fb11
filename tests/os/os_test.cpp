#include "platform/os/os.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "common/ZRVCommon.h"
#include "tests/os/os_test_util.h"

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

TEST(InstanceGuardTest, SecondHolderInTheSessionSeesTheFirst) {
  const std::string name = test::UniqueName("ZRVAgentTest");
  bool first = true;
  bool second = false;
  auto guard = TInstanceGuard::Create(name, first);
  ASSERT_NE(guard, nullptr);
  EXPECT_FALSE(first);
  auto again = TInstanceGuard::Create(name, second);
  EXPECT_TRUE(second);

  bool other = true;
  auto unrelated = TInstanceGuard::Create(name + "x", other);
  EXPECT_FALSE(other);

  guard.reset();
  again.reset();
  bool afterRelease = true;
  auto next = TInstanceGuard::Create(name, afterRelease);
  EXPECT_FALSE(afterRelease);
}

TEST(InstanceGuardTest, ANameTooLongForTheSystemCountsAsFirst) {
  bool exists = true;
  auto guard = TInstanceGuard::Create(std::string(300, 'g'), exists);
  EXPECT_NE(guard, nullptr);
  EXPECT_FALSE(exists);
}

TEST(AppendToFileTest, LinesFromManyWritersStayWhole) {
  test::TTempDir dir;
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

}  // namespace
}  // namespace zrv::os
