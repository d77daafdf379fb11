// Linux: where the pipes' path sockets live, the client's trust in the server's directory and the
// server's lock on its socket. See places_posix.h.
#include "platform/os/places_posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/os/account_posix.h"
#include "platform/os/user_internal.h"

namespace zrv::os {

namespace {

constexpr char kLockSuffix[] = ".lock";

// A path the parent walk can follow textually: absolute, no empty, "." or ".." parts.
bool IsPlainAbsolute(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  std::size_t start = 1;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// `path` less its last part ("/a/b" -> "/a", "/a" -> "/").
std::string Parent(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// What is wrong with one directory of the walk, "" when nothing. `accountUid` is looked up on
// first need and kept for the rest of the walk.
// `parent`: a directory above the one checked. Such a one may be writable by others when it is
// root's and sticky, as /tmp is: there no other account can rename or remove what lies in it, so
// the directory below cannot be swapped for another.
std::string OneDirectoryDistrust(const std::string& path, bool parent, const std::string& account,
                                 std::optional<uid_t>& accountUid, bool& lookedUp) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return path + ": " + std::strerror(errno);
  if (S_ISLNK(info.st_mode)) return path + ": is a symbolic link";
  if (!S_ISDIR(info.st_mode)) return path + ": is not a directory";
  if (info.st_uid != 0) {
    if (!lookedUp) {
      uid_t uid;
      if (AccountUid(account, uid)) accountUid = uid;
      lookedUp = true;
    }
    if (!accountUid || info.st_uid != *accountUid) {
      return path + ": owned by uid " + std::to_string(info.st_uid) + ", not by root or " +
             (account.empty() ? "the server's account" : account);
    }
  }
  if (parent && info.st_uid == 0 && (info.st_mode & S_ISVTX) != 0) return "";
  if ((info.st_mode & S_IWGRP) != 0) return path + ": writable by its group";
  if ((info.st_mode & S_IWOTH) != 0) return path + ": writable by every account";
  return "";
}

}  // namespace

std::string ServerPipeDir() {
  const char* dir = std::getenv("ZRV_RUNAS_DIR");
  return dir != nullptr && *dir != '\0' ? dir : kDefaultServerPipeDir;
}

std::string ServerPipePath(const std::string& name) { return ServerPipeDir() + "/" + name; }

std::string UserPipeServerPath(const std::string& name) {
  const std::string dir = internal::PrivateRuntimeDir();
  return dir.empty() ? "" : dir + "/" + name;
}

std::string UserPipeClientPath(const std::string& name) {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || dir[0] != '/') return "";
  const std::string path = std::string(dir) + "/" + name;
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) ? path : "";
}

std::string DirectoryDistrust(const std::string& dir, const std::string& account) {
  if (!IsPlainAbsolute(dir)) return dir + ": not a plain absolute path";
  std::optional<uid_t> accountUid;
  bool lookedUp = false;
  std::string path = dir.size() > 1 && dir.back() == '/' ? dir.substr(0, dir.size() - 1) : dir;
  for (bool parent = false;; parent = true) {
    std::string problem = OneDirectoryDistrust(path, parent, account, accountUid, lookedUp);
    if (!problem.empty() || path == "/") return problem;
    path = Parent(path);
  }
}

TFd LockServing(const std::string& socketPath, int& error) {
  const std::string path = socketPath + kLockSuffix;
  TFd lock(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!lock) {
    error = errno;
    return TFd();
  }
  struct stat info {};
  if (fstat(lock.Get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
    error = EPERM;  // not a lock of ours: somebody else's file holds the name
    return TFd();
  }
  int rc;
  do {
    rc = flock(lock.Get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    error = errno;
    return TFd();
  }
  return lock;
}

bool ServingLockHeld(const std::string& socketPath) {
  const std::string path = socketPath + kLockSuffix;
  TFd lock(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!lock) return false;
  int rc;
  do {
    rc = flock(lock.Get(), LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc != 0 && errno == EWOULDBLOCK;
}

}  // namespace zrv::os
