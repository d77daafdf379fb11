// Splitting a command line into program arguments by POSIX shell quoting: blanks separate words;
// single quotes keep everything literally; double quotes keep everything but \" \\ \$ \` and
// backslash-newline; an unquoted backslash keeps the next character literally. No expansion of
// any kind (no variables, globs, tilde or command substitution). Portable, used by the Linux
// backend and by the tests and fuzzers of both platforms.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zrv::os {

// nullopt for unbalanced quotes or a trailing lone backslash.
std::optional<std::vector<std::string>> SplitCommandLine(std::string_view line);

}  // namespace zrv::os
