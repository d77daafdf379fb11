// Linux: where the pipes' path sockets live, the client's trust in the server's directory and the
// server's lock on its socket. See places_posix.h.
#include "platform/os/places_posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/os/account_posix.h"
#include "platform/os/env.h"
#include "platform/os/user_internal.h"

namespace zrv::os {

namespace {

constexpr char kLockSuffix[] = ".lock";
// Where the user's own directory is made when there is no private runtime directory; root's and
// sticky, so nobody else can rename or remove what lies in it.
constexpr char kOwnDirRoot[] = "/tmp";
constexpr char kOwnDirName[] = "ZRVAgent-";
// The longest socket path an address holds (sun_path with its terminator).
constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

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
      accountUid = AccountUid(account);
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
  std::string dir = EnvText("ZRV_RUNAS_DIR");
  return !dir.empty() ? dir : kDefaultServerPipeDir;
}

std::string ServerPipePath(const std::string& name) { return ServerPipeDir() + "/" + name; }

TFailure ServerPipeDirProblem() {
  const std::string dir = EnvText("ZRV_RUNAS_DIR");
  if (dir.empty() || IsPlainAbsolute(dir)) return {};
  return {TFailureKind::InvalidArgument,
          std::string("ZRV_RUNAS_DIR=") + dir + ": not a plain absolute path"};
}

namespace {

// Whether `dir` is a real directory of ours that nobody else may enter.
bool IsOwnPrivateDir(const std::string& dir) {
  struct stat info {};
  return lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
         (info.st_mode & 0777) == 0700;
}

// Why $XDG_RUNTIME_DIR is not taken for a socket name of `nameLength` bytes ("" when it is).
std::string RuntimeDirRefusal(std::size_t nameLength) {
  const std::string value = EnvText("XDG_RUNTIME_DIR");
  if (value.empty()) return "XDG_RUNTIME_DIR is not set";
  const std::string dir = internal::PrivateRuntimeDir();
  if (dir.empty()) {
    return std::string("XDG_RUNTIME_DIR=") + value + " is not a 0700 directory of this user's";
  }
  if (dir.size() + 1 + nameLength > kMaxSocketPath) {
    return std::string("XDG_RUNTIME_DIR=") + value + ": a socket path there is longer than " +
           std::to_string(kMaxSocketPath) + " bytes";
  }
  return "";
}

// Rule 3 of UserSocketDir: made once, kept for the process's life (left behind at its end).
TResult<std::string> ProcessOwnDir() {
  static std::mutex mutex;
  static std::string made;
  std::lock_guard<std::mutex> lock(mutex);
  if (!made.empty() && IsOwnPrivateDir(made)) return made;
  std::string dir =
      std::string(kOwnDirRoot) + "/" + kOwnDirName + std::to_string(geteuid()) + "-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return SystemFailure(errno);
  made = dir;  // 0700, ours
  return made;
}

}  // namespace

std::string UserOwnDir(bool make) {
  const std::string dir = std::string(kOwnDirRoot) + "/" + kOwnDirName + std::to_string(geteuid());
  if (make && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "";
  return IsOwnPrivateDir(dir) ? dir : "";
}

TResult<TUserSocketDir> UserSocketDir(std::size_t nameLength) {
  std::string note = RuntimeDirRefusal(nameLength);
  if (note.empty()) return TUserSocketDir{internal::PrivateRuntimeDir(), ""};
  std::string own = UserOwnDir(true);
  if (!own.empty()) return TUserSocketDir{std::move(own), std::move(note)};
  TResult<std::string> made = ProcessOwnDir();
  if (!made) {
    TFailure failure = made.Failure();
    failure.detail = std::string(kOwnDirRoot) + "/" + kOwnDirName + std::to_string(geteuid()) +
                     "-XXXXXX: " + failure.detail;
    return failure;
  }
  return TUserSocketDir{std::move(made).Value(), note + "; " + kOwnDirRoot + "/" + kOwnDirName +
                                                     std::to_string(geteuid()) +
                                                     " is not a 0700 directory of this user's"};
}

TResult<TUserSocketDir> UserPipeServerPlace(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) {
    return TFailure{TFailureKind::InvalidArgument, "'" + name + "' is no file name"};
  }
  TResult<TUserSocketDir> place = UserSocketDir(name.size());
  if (!place) return place;
  place.Value().dir += "/" + name;
  return place;
}

std::string UserPipeServerPath(const std::string& name) {
  TResult<TUserSocketDir> place = UserPipeServerPlace(name);
  return place ? place.Value().dir : "";
}

std::string UserPipeClientPath(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return "";
  if (RuntimeDirRefusal(name.size()).empty()) return internal::PrivateRuntimeDir() + "/" + name;
  const std::string own = UserOwnDir(false);
  return own.empty() ? "" : own + "/" + name;
}

TFailure DirectoryDistrust(const std::string& dir, const std::string& account) {
  if (!IsPlainAbsolute(dir)) return {TFailureKind::Refused, dir + ": not a plain absolute path"};
  std::optional<uid_t> accountUid;
  bool lookedUp = false;
  std::string path = dir.size() > 1 && dir.back() == '/' ? dir.substr(0, dir.size() - 1) : dir;
  for (bool parent = false;; parent = true) {
    std::string problem = OneDirectoryDistrust(path, parent, account, accountUid, lookedUp);
    if (!problem.empty()) return {TFailureKind::Refused, std::move(problem)};
    if (path == "/") return {};
    path = Parent(path);
  }
}

TResult<TFd> LockServing(const std::string& socketPath) {
  const std::string path = socketPath + kLockSuffix;
  TFd lock(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!lock) return SystemFailure(errno);
  struct stat info {};
  if (fstat(lock.Get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
    return SystemFailure(EPERM);  // not a lock of ours: somebody else's file holds the name
  }
  if (Flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return TFailure{TFailureKind::Busy, std::strerror(errno)};
    return SystemFailure(errno);
  }
  return lock;
}

bool ServingLockHeld(const std::string& socketPath) {
  const std::string path = socketPath + kLockSuffix;
  TFd lock(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!lock) return false;
  return Flock(lock.Get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

}  // namespace zrv::os
