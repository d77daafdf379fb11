// Linux (the Windows shell opens documents itself): a stand-in for xdg-open, the program the shell
// "open" runs, so that a test decides what opening does (refuse at once, record its arguments, keep
// running) instead of the desktop of the machine, whose real xdg-open may be missing, slow on a
// loaded machine, or start a viewer.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/env.h"

namespace zrv::test {

// Writes `dir`/xdg-open, the shell script `body` (after "#!/bin/sh"), and puts `dir` first on
// PATH for as long as this lives; the destructor puts PATH back. `dir` must outlive this (the
// script stays in it). Main thread (the environment is process-wide).
class TStandInXdgOpen {
 public:
  TStandInXdgOpen(const std::string& dir, const std::string& body)
      : path_("PATH", dir + ":" + GetEnv("PATH")) {
    const std::string script = dir + "/xdg-open";
    std::ofstream(script, std::ios::binary | std::ios::trunc) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  TStandInXdgOpen(const TStandInXdgOpen&) = delete;
  TStandInXdgOpen& operator=(const TStandInXdgOpen&) = delete;

 private:
  TScopedEnv path_;
};

}  // namespace zrv::test
