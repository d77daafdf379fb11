// Linux backend of the instance guard: a lock file in the private runtime directory, else in a
// 0700 directory of our own under /tmp; where neither can be had, no guard at all (never a name
// that another account could hold first).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "platform/os/env.h"
#include "platform/os/fd_posix.h"
#include "platform/os/instance_guard.h"
#include "platform/os/user_internal.h"

namespace zrv::os {

namespace {

// The value /proc/self/sessionid holds when the process belongs to no audit session.
constexpr const char* kNoAuditSession = "4294967295";
// Where the guard's own directory is made when there is no private runtime directory.
constexpr const char* kFallbackRoot = "/tmp";

std::string SessionKey() {
  std::string xdg = EnvText("XDG_SESSION_ID");
  if (!xdg.empty()) return xdg;
  std::ifstream file("/proc/self/sessionid");
  std::string audit;
  if (file >> audit && !audit.empty() && audit != kNoAuditSession) return audit;
  return std::to_string(getsid(0));
}

// The session key as a file name part: anything but letters, digits, '.', '-' becomes '_'.
std::string FileNamePart(const std::string& text) {
  std::string part = text;
  for (char& c : part) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-';
    if (!plain) c = '_';
  }
  return part;
}

class TPosixInstanceGuard : public TInstanceGuard {
 public:
  TPosixInstanceGuard() = default;
  explicit TPosixInstanceGuard(TFd held) : held_(std::move(held)) {}

 private:
  TFd held_;  // the locked file; empty: holds nothing
};

// The guard as an flock on "<dir>/<name>-<session key>.lock", a file of our own in a directory
// nobody else can enter. nullptr when the file cannot be used; AlreadyExists when an agent of
// ours holds it (only our account can reach this file).
TResult<std::unique_ptr<TInstanceGuard>> LockFileGuard(const std::string& dir,
                                                       const std::string& name,
                                                       const std::string& key) {
  const std::string path = dir + "/" + FileNamePart(name) + "-" + FileNamePart(key) + ".lock";
  TFd file(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  struct stat info {};
  if (!file || fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_uid != geteuid()) {
    return std::unique_ptr<TInstanceGuard>();
  }
  if (Flock(file.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return std::unique_ptr<TInstanceGuard>();
    return TFailure{TFailureKind::AlreadyExists, path + " is held"};
  }
  return std::unique_ptr<TInstanceGuard>(std::make_unique<TPosixInstanceGuard>(std::move(file)));
}

// Whether `dir` is a directory of our own that nobody else may enter (lstat: no symlink).
bool IsOwnPrivateDir(const std::string& dir) {
  struct stat info {};
  return lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
         (info.st_mode & 0777) == 0700;
}

// Without a private runtime directory: "/tmp/<name>-<uid>", made 0700 when missing. "" when it
// cannot be had as a directory of ours alone (another account may have made it first).
std::string FallbackDir(const std::string& name) {
  const std::string dir =
      std::string(kFallbackRoot) + "/" + FileNamePart(name) + "-" + std::to_string(geteuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "";
  return IsOwnPrivateDir(dir) ? dir : "";
}
}  // namespace

TResult<std::unique_ptr<TInstanceGuard>> TInstanceGuard::Create(const std::string& name) {
  const std::string key = SessionKey();
  std::string dir = internal::PrivateRuntimeDir();
  if (dir.empty()) dir = FallbackDir(name);  // made only when needed
  if (!dir.empty()) {
    TResult<std::unique_ptr<TInstanceGuard>> guard = LockFileGuard(dir, name, key);
    if (!guard || guard.Value() != nullptr) return guard;
  }
  // Unguarded rather than misled by a name or file that another account could hold.
  return std::unique_ptr<TInstanceGuard>(std::make_unique<TPosixInstanceGuard>());
}

}  // namespace zrv::os
