// Linux: the test process's own directory for the RunAs server's pipes (env.h).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/os/places_posix.h"
#include "platform/os/user.h"
#include "tests/support/env.h"

namespace zrv::test {
namespace {

// Removes the directory at exit, in the process that made it only (a forked child that exits
// normally must not take its parent's directory away).
class TOwnServerDir {
 public:
  explicit TOwnServerDir(std::string path) : path_(std::move(path)), owner_(getpid()) {}
  ~TOwnServerDir() {
    if (getpid() != owner_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TOwnServerDir(const TOwnServerDir&) = delete;
  TOwnServerDir& operator=(const TOwnServerDir&) = delete;

 private:
  const std::string path_;
  const pid_t owner_;
};

}  // namespace

// Where the directory goes: beside the test programs when the agent would trust a directory
// there (the build tree's parents are root's or ours and not open to others), else in /tmp
// (root's and sticky: trusted as a parent), so that the suite runs wherever it was cloned.
std::string ServerPipeDirParent() {
  std::string exeDir = os::ExeDirectory();
  if (exeDir.size() > 1) exeDir.pop_back();
  return !os::DirectoryDistrust(exeDir, os::UserName()).Failed() ? exeDir : "/tmp";
}

void UseOwnServerPipeDir() {
  if (!GetEnv("ZRV_RUNAS_DIR").empty()) return;
  const std::string dir = ServerPipeDirParent() + "/zrv-runas-" + std::to_string(getpid());
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);  // a dead process's of the same pid
  if (mkdir(dir.c_str(), 0755) != 0 || chmod(dir.c_str(), 0755) != 0) return;
  static TOwnServerDir owned(dir);
  SetEnv("ZRV_RUNAS_DIR", dir);
}

}  // namespace zrv::test
