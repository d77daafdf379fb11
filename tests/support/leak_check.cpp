#include "tests/support/leak_check.h"

#include <gtest/gtest.h>

#include "tests/support/resources.h"
#include "tests/support/test_support.h"

namespace zrv::test {
namespace {

bool& Asked() {
  static bool asked = false;
  return asked;
}

class TLeakCheck final : public testing::EmptyTestEventListener {
 public:
  void OnTestProgramStart(const testing::UnitTest&) override { StartProcessWideThreads(); }
  void OnTestStart(const testing::TestInfo&) override { before_ = CurrentResources(); }
  // Runs before the result is printed, so a leak fails the test it belongs to.
  void OnTestEnd(const testing::TestInfo&) override {
    std::string leaked;
    PumpUntil(
        [&] {
          leaked = NewResources(before_, CurrentResources());
          return leaked.empty();
        },
        kLeakWait);
    EXPECT_TRUE(leaked.empty()) << "the test left behind: " << leaked;
  }

 private:
  TResources before_;
};

}  // namespace

bool CheckLeaksAfterEachTest() {
  Asked() = true;
  return true;
}

void InstallLeakCheckIfAsked() {
  if (Asked()) testing::UnitTest::GetInstance()->listeners().Append(new TLeakCheck);
}

}  // namespace zrv::test
