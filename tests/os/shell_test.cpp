#include "platform/os/shell.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/ZRVCommon.h"
#include "platform/os/files.h"
#include "tests/os/os_test_util.h"
#include "tests/support/xdg_open.h"

namespace zrv {
namespace {

using test::TScratchDir;

// A plain-text test document and a shell handler for it that marks "<document>.opened".
class ShellTest : public testing::Test {
 protected:
  ShellTest()
      : document_(dir_.File("note.zrvtest")),
        handler_(dir_.Path(), test::ChildProgram(), {"mark-opened"}) {
    os::AppendToFile(document_, "hello\n");
  }

  bool Opened() const { return std::filesystem::exists(document_ + ".opened"); }

  TScratchDir dir_;
  std::string document_;
  test::TOpenHandler handler_;
};

TEST_F(ShellTest, ADocumentIsNoProgramSoTheShellOpensIt) {
  EXPECT_TRUE(LaunchCommandLine(document_));
  EXPECT_TRUE(test::WaitUntil([&] { return Opened(); }));
}

TEST_F(ShellTest, ShellOpenOpensTheDocumentDirectly) {
  EXPECT_TRUE(os::ShellOpen(document_));
  EXPECT_TRUE(test::WaitUntil([&] { return Opened(); }));
}

TEST_F(ShellTest, AMissingDocumentNeitherStartsNorOpens) {
#ifndef _WIN32
  // What xdg-open does for a missing document, without its speed: a real one slowed down by a
  // loaded machine past the agent's 3 s wait would count as started.
  test::TStandInXdgOpen xdgOpen(dir_.Path(), "exit 2\n");
#endif
  const std::string missing = dir_.File("missing.zrvtest");
  EXPECT_FALSE(os::ShellOpen(missing));
  EXPECT_FALSE(LaunchCommandLine(missing));
  EXPECT_FALSE(std::filesystem::exists(missing + ".opened"));
}

TEST_F(ShellTest, AProgramIsStartedWithoutTheShell) {
  const std::string report = dir_.File("report.txt");
  EXPECT_TRUE(LaunchCommandLine(test::Quoted(test::ChildProgram()) + " report " +
                                test::Quoted(report) + " 0 -"));
  EXPECT_TRUE(test::WaitUntil([&] { return std::filesystem::exists(report); }));
}

#ifdef _WIN32
// A document whose name begins with '-' is opened as a document. (Linux: the stock xdg-open
// refuses such a name outright, and its helper xdg-mime misreads a directory that holds one, so
// the form xdg-open is handed is tested with a stand-in below.)
TEST_F(ShellTest, ADocumentNamedLikeAnOptionIsOpened) {
  const std::string dashed = dir_.File("-dash.zrvtest");
  os::AppendToFile(dashed, "hello\n");
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir_.Path());
  const bool opened = os::ShellOpen("-dash.zrvtest");
  std::filesystem::current_path(before);
  EXPECT_TRUE(opened);
  EXPECT_TRUE(test::WaitUntil([&] { return std::filesystem::exists(dashed + ".opened"); }));
}
#else
// A stand-in for xdg-open, first on PATH: writes its arguments to "args", one a line, then runs
// until the file "release" exists, as a desktop that runs the viewer in the foreground does.
class TForegroundXdgOpen {
 public:
  explicit TForegroundXdgOpen(const test::TScratchDir& dir)
      : dir_(dir.Path()),
        script_(dir_, "echo $$ > '" + dir_ +
                          "/pid'\n"
                          "printf '%s\\n' \"$@\" > '" +
                          dir_ +
                          "/args.part'\n"
                          "mv '" +
                          dir_ + "/args.part' '" + dir_ +
                          "/args'\n"
                          "while [ ! -e '" +
                          dir_ + "/release' ]; do sleep 0.02; done\n") {}
  ~TForegroundXdgOpen() { Release(); }
  void Release() { os::AppendToFile(dir_ + "/release", "go\n"); }
  std::string Args() const { return test::ReadText(dir_ + "/args"); }
  std::uint32_t Pid() const {
    return static_cast<std::uint32_t>(std::stoul(test::ReadText(dir_ + "/pid")));
  }

 private:
  std::string dir_;
  test::TStandInXdgOpen script_;
};

TEST(ShellOpenTest, AViewerStillRunningCountsAsStartedAndIsReapedOnceItEnds) {
  TScratchDir dir;
  TForegroundXdgOpen xdgOpen(dir);
  EXPECT_TRUE(os::ShellOpen("report.pdf"));  // returns while the viewer still runs
  EXPECT_EQ(xdgOpen.Args(), "report.pdf\n");
  const std::uint32_t pid = xdgOpen.Pid();
  EXPECT_TRUE(test::PidExists(pid));
  xdgOpen.Release();
  // Once it has ended it is reaped: no zombie of ours is left.
  EXPECT_TRUE(test::WaitUntil([&] { return !test::PidExists(pid); }));
  EXPECT_EQ(test::ZombieChildren(), 0);
}

TEST(ShellOpenTest, ANameBeginningWithADashReachesXdgOpenAsARelativePath) {
  TScratchDir dir;
  TForegroundXdgOpen xdgOpen(dir);
  xdgOpen.Release();  // ends at once
  for (const std::string target : {"-d", "--help", "-"}) {
    std::filesystem::remove(dir.File("args"));
    EXPECT_TRUE(os::ShellOpen(target));
    EXPECT_EQ(xdgOpen.Args(), "./" + target + "\n");
  }
  EXPECT_TRUE(os::ShellOpen("a-b"));
  EXPECT_EQ(xdgOpen.Args(), "a-b\n");
}
#endif

}  // namespace
}  // namespace zrv
