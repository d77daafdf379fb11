// Small helpers shared by the os tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/os/os_test_platform.h"
#include "tests/support/test_support.h"

namespace zrv::test {

// A fresh directory for one test, removed with everything in it afterwards.
class TTempDir {
 public:
  TTempDir() : path_(std::filesystem::temp_directory_path() / UniqueName("zrv_os_")) {
    std::filesystem::create_directories(path_);
  }
  ~TTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  std::string Path() const { return path_.string(); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string ReadText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

inline std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

inline std::string ChildProgram() { return BinDir() + ProgramFile("os_test_child"); }
inline std::string NotifierProgram() { return BinDir() + "Kestrone.exe"; }

}  // namespace zrv::test
