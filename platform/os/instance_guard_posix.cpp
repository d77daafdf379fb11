// Linux backend of the instance guard: a lock file in the private runtime directory, else in the
// user's own 0700 directory under /tmp (os::UserOwnDir, where the user's sockets go too); where
// neither can be had, no guard at all (never a name that another account could hold first).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "platform/os/fd_posix.h"
#include "platform/os/instance_guard.h"
#include "platform/os/places_posix.h"
#include "platform/os/user_internal.h"

namespace zrv::os {

namespace {

// The value /proc/self/sessionid holds when the process belongs to no audit session.
constexpr const char* kNoAuditSession = "4294967295";

std::string SessionKey() {
  const char* xdg = std::getenv("XDG_SESSION_ID");
  if (xdg != nullptr && *xdg != '\0') return xdg;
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
  int rc;
  do {
    rc = flock(file.Get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno != EWOULDBLOCK) return std::unique_ptr<TInstanceGuard>();
    return TFailure{TFailureKind::AlreadyExists, path + " is held"};
  }
  return std::unique_ptr<TInstanceGuard>(std::make_unique<TPosixInstanceGuard>(std::move(file)));
}

}  // namespace

TResult<std::unique_ptr<TInstanceGuard>> TInstanceGuard::Create(const std::string& name) {
  const std::string key = SessionKey();
  std::string dir = internal::PrivateRuntimeDir();
  if (dir.empty()) dir = UserOwnDir(true);  // made only when needed
  if (!dir.empty()) {
    TResult<std::unique_ptr<TInstanceGuard>> guard = LockFileGuard(dir, name, key);
    if (!guard || guard.Value() != nullptr) return guard;
  }
  // Unguarded rather than misled by a name or file that another account could hold.
  return std::unique_ptr<TInstanceGuard>(std::make_unique<TPosixInstanceGuard>());
}

}  // namespace zrv::os
