// A directory of its own for one test (or one fixture), in the system's temporary directory,
// removed with everything in it when the object goes. Owner: the test that made it; any thread may
// read its paths.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "tests/support/test_support.h"

namespace zrv::test {

class TScratchDir {
 public:
  // A fresh directory; with `perms`, its permissions are set to exactly those (the umask of the
  // process does not apply).
  explicit TScratchDir(std::optional<std::filesystem::perms> perms = std::nullopt)
      : path_(TempPath("zrv_scratch")) {
    std::filesystem::create_directories(path_);
    if (perms) std::filesystem::permissions(path_, *perms);
  }
  ~TScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TScratchDir(const TScratchDir&) = delete;
  TScratchDir& operator=(const TScratchDir&) = delete;

  const std::string& Path() const { return path_; }
  // The path of `name` in the directory (nothing is made).
  std::string File(const std::string& name) const {
    return (std::filesystem::path(path_) / name).string();
  }
  // How many entries the directory holds now.
  std::size_t Count() const {
    std::size_t n = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(path_, error);
         it != std::filesystem::directory_iterator(); it.increment(error)) {
      ++n;
    }
    return n;
  }

 private:
  const std::string path_;
};

}  // namespace zrv::test
