// Linux backend of the instance guard: a lock file in the private runtime directory, or a
// listening abstract socket whose holder must be of our own account.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "platform/os/fd_posix.h"
#include "platform/os/instance_guard.h"
#include "platform/os/socket_posix.h"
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
  TPosixInstanceGuard(TFd held, bool untrusted) : held_(std::move(held)), untrusted_(untrusted) {}
  ~TPosixInstanceGuard() override {
    if (untrusted_) CloseUntrustedListener(held_, false);
  }

 private:
  TFd held_;  // the locked file, or the socket bound to the guard's name; empty: holds nothing
  bool untrusted_ = false;  // held_ may hold descriptors other accounts passed
};

// The guard as an flock on "<runtime dir>/<name>-<session key>.lock", a file of our own in a
// directory nobody else can enter. nullptr when the file cannot be used (the caller falls back).
std::unique_ptr<TInstanceGuard> LockFileGuard(const std::string& dir, const std::string& name,
                                              const std::string& key, bool& alreadyExists) {
  const std::string path = dir + "/" + FileNamePart(name) + "-" + FileNamePart(key) + ".lock";
  TFd file(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  struct stat info {};
  if (!file || fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_uid != geteuid()) {
    return nullptr;
  }
  int rc;
  do {
    rc = flock(file.Get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno != EWOULDBLOCK) return nullptr;
    alreadyExists = true;  // an agent of ours holds it: only our account can reach this file
    return std::make_unique<TPosixInstanceGuard>();
  }
  return std::make_unique<TPosixInstanceGuard>(std::move(file), false);
}

// True when the listening socket at `address` is held by a process of our own account.
bool HeldByOurAccount(const sockaddr_un& address, socklen_t length) {
  TFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return false;
  RefusePassedDescriptors(probe.Get());
  ucred holder{};
  socklen_t size = sizeof holder;
  const bool ours =
      connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
      getsockopt(probe.Get(), SOL_SOCKET, SO_PEERCRED, &holder, &size) == 0 &&
      size == sizeof holder && holder.uid == geteuid();
  CloseUntrusted(probe.Release());
  return ours;
}

// Without a private runtime directory: a listening socket at the abstract name "\0" + name + "/"
// + session key. Anybody can bind such a name first, so a holder counts as a second instance only
// when its SO_PEERCRED uid is ours; a name squatted by another account leaves us running with a
// guard that holds nothing.
std::unique_ptr<TInstanceGuard> AbstractNameGuard(const std::string& name, const std::string& key,
                                                  bool& alreadyExists) {
  sockaddr_un address;
  const socklen_t length = AbstractAddress(name + "/" + key, address);
  if (length == 0) return std::make_unique<TPosixInstanceGuard>();

  TFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return std::make_unique<TPosixInstanceGuard>();
  // Where the kernel cannot refuse passed descriptors, the guard's end goes to the closer.
  const bool untrusted = !RefusePassedDescriptors(socket.Get());
  if (bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    alreadyExists = errno == EADDRINUSE && HeldByOurAccount(address, length);
    return std::make_unique<TPosixInstanceGuard>();
  }
  // Listening, so that a later agent can ask who holds the name (it is never accepted from).
  listen(socket.Get(), 1);
  return std::make_unique<TPosixInstanceGuard>(std::move(socket), untrusted);
}
}  // namespace

std::unique_ptr<TInstanceGuard> TInstanceGuard::Create(const std::string& name,
                                                       bool& alreadyExists) {
  alreadyExists = false;
  const std::string key = SessionKey();
  const std::string dir = internal::PrivateRuntimeDir();
  if (!dir.empty()) {
    std::unique_ptr<TInstanceGuard> guard = LockFileGuard(dir, name, key, alreadyExists);
    if (guard) return guard;
  }
  return AbstractNameGuard(name, key, alreadyExists);
}

}  // namespace zrv::os
