#include "platform/os/cmdline.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zrv::os {
namespace {

using TWords = std::vector<std::string>;

struct TSplitCase {
  std::string line;
  std::optional<TWords> words;
};

TEST(SplitCommandLineTest, FollowsShellQuotingWithoutExpansion) {
  const TSplitCase cases[] = {
      {"", TWords{}},
      {" \t\n ", TWords{}},
      {"prog", TWords{"prog"}},
      {"  prog   a\tb\nc  ", TWords{"prog", "a", "b", "c"}},
      {"'a b' c", TWords{"a b", "c"}},
      {"\"a b\" c", TWords{"a b", "c"}},
      {"a\"b c\"d", TWords{"ab cd"}},
      {"'' \"\" x", TWords{"", "", "x"}},
      {"'it''s'", TWords{"its"}},
      {"'a\\b'", TWords{"a\\b"}},  // nothing is special in single quotes
      {"\"a\\\"b\\\\c\\$d\\`e\\nf\"", TWords{"a\"b\\c$d`e\\nf"}},  // \n stays two characters
      {"a\\ b", TWords{"a b"}},
      {"\\'x", TWords{"'x"}},
      {"a\\\nb", TWords{"ab"}},  // line continuation
      {"\"a\\\nb\"", TWords{"ab"}},
      {"$HOME ~ *.txt `id` $(id)", TWords{"$HOME", "~", "*.txt", "`id`", "$(id)"}},
      {"a;b|c&d>e", TWords{"a;b|c&d>e"}},
      {"\"C:\\Program Files\\x.exe\" /launcher_id:7",
       TWords{"C:\\Program Files\\x.exe", "/launcher_id:7"}},
      {"'unclosed", std::nullopt},
      {"\"unclosed", std::nullopt},
      {"a \"b\\\"", std::nullopt},
      {"trailing\\", std::nullopt},
      {"'", std::nullopt},
  };
  for (const TSplitCase& c : cases) {
    EXPECT_EQ(SplitCommandLine(c.line), c.words) << "line: [" << c.line << "]";
  }
}

TEST(SplitCommandLineTest, NeverCrashesOnAnyShortInput) {
  // Every line of up to four characters from the quoting alphabet: each either splits or is
  // rejected, and a split never yields more words than there are non-blank runs.
  const std::string alphabet = "a '\"\\\n";
  std::vector<std::string> lines = {""};
  for (int length = 1; length <= 4; ++length) {
    std::vector<std::string> longer;
    for (const std::string& line : lines) {
      for (char c : alphabet) longer.push_back(line + c);
    }
    for (const std::string& line : longer) {
      std::optional<TWords> words = SplitCommandLine(line);
      if (words) {
        EXPECT_LE(words->size(), (line.size() + 1) / 2) << line;
      }
    }
    lines = std::move(longer);
  }
}

}  // namespace
}  // namespace zrv::os
