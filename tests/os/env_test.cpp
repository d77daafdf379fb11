// The environment calls (platform/os/env.h): what a change leaves to read, and reads on other
// threads while the main thread changes the environment, as a test does while a pipe's listener
// looks up where it binds.
#include "platform/os/env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zrv::os {
namespace {

constexpr char kName[] = "ZRV_ENV_TEST_VALUE";

struct TChange {
  std::optional<std::string> set;       // nullopt: removed
  std::optional<std::string> readBack;  // what EnvValue gives afterwards
};

TEST(EnvTest, WhatIsSetIsReadBackAndWhatIsRemovedIsGone) {
#ifdef _WIN32
  const std::optional<std::string> empty = std::nullopt;  // Windows holds no empty value
#else
  const std::optional<std::string> empty = std::string();
#endif
  const TChange changes[] = {
      {"one", "one"},
      {"two words = and more", "two words = and more"},
      {std::string(), empty},
      {std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt},  // removing what is not there
      {"again", "again"},
  };
  for (const TChange& change : changes) {
    EXPECT_TRUE(SetEnvValue(kName, change.set));
    EXPECT_EQ(EnvValue(kName), change.readBack) << change.set.value_or("(removed)");
    EXPECT_EQ(EnvText(kName), change.readBack.value_or(""));
  }
  EXPECT_TRUE(SetEnvValue(kName, std::nullopt));
}

TEST(EnvTest, ReadersOnOtherThreadsSeeWholeValuesWhileTheTableGrowsAndShrinks) {
  constexpr int kRounds = 300;
  constexpr int kReaders = 4;
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const std::optional<std::string> value = EnvValue(kName);
        if (value && *value != "short" && *value != std::string(200, 'x')) ++wrong;
        EnvText("ZRV_ENV_TEST_OTHER_7");
        ++reads;
      }
    });
  }
  // New names make the table move; removing them makes it shrink again.
  for (int round = 0; round < kRounds; ++round) {
    SetEnvValue(kName, round % 2 == 0 ? std::string("short") : std::string(200, 'x'));
    for (int other = 0; other < 20; ++other) {
      SetEnvValue("ZRV_ENV_TEST_OTHER_" + std::to_string(other), std::to_string(round));
    }
    for (int other = 0; other < 20; ++other) {
      SetEnvValue("ZRV_ENV_TEST_OTHER_" + std::to_string(other), std::nullopt);
    }
  }
  done.store(true);
  for (std::thread& reader : readers) reader.join();
  SetEnvValue(kName, std::nullopt);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace zrv::os
