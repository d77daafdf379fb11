#include <gtest/gtest.h>

#include <filesystem>

#include "common/ZRVCommon.h"
#include "platform/os/os.h"
#include "tests/os/os_test_util.h"

namespace zrv {
namespace {

using test::TTempDir;

// A plain-text test document and a shell handler for it that marks "<document>.opened".
class ShellTest : public testing::Test {
 protected:
  ShellTest()
      : document_(dir_.File("note.zrvtest")),
        handler_(dir_.Path(), test::ChildProgram(), {"mark-opened"}) {
    os::AppendToFile(document_, "hello\n");
  }

  bool Opened() const { return std::filesystem::exists(document_ + ".opened"); }

  TTempDir dir_;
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

}  // namespace
}  // namespace zrv
