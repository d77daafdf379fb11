// Small helpers shared by the os tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/os/os_test_platform.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_support.h"

namespace zrv::test {

// A missing file reads as "", so callers can poll before it exists; binary mode keeps line ends
// and NUL bytes unchanged.
inline std::string ReadText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

inline std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The parts are joined without a separator, so BinDir() has to end with one.
inline std::string ChildProgram() { return BinDir() + ProgramFile("os_test_child"); }
inline std::string NotifierProgram() { return BinDir() + "Kestrone.exe"; }

}  // namespace zrv::test
