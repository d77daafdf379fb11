// Linux backend: user name, own directory, instance guard, appending to files, and the safe end
// of descriptors other accounts could reach.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/app/mutex.h"
#include "platform/os/fd_posix.h"
#include "platform/os/os.h"
#include "platform/os/os_internal.h"
#include "platform/os/socket_posix.h"

namespace zrv::os {

namespace {

// The same rule as a 256-byte name buffer: the name and its terminator must fit.
constexpr std::size_t kUserNameBuffer = 256;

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

// SO_PASSRIGHTS (Linux 6.16) where the C library's headers do not name it yet. The value is the
// generic one; the architectures with their own socket option numbers do not build this program.
#ifndef SO_PASSRIGHTS
#define SO_PASSRIGHTS 83
#endif

// The one thread that closes descriptors other accounts could have reached. Never destroyed: its
// detached thread may still be in a close when the process ends. Any thread hands descriptors
// over; the queue and whether the thread was started are guarded by mutex_, and a close runs
// with it released.
class TCloser {
 public:
  static TCloser& Instance() {
    static TCloser* closer = new TCloser;
    return *closer;
  }

  void Hand(int fd) ZRV_EXCLUDES(mutex_) {
    try {
      TLock lock(mutex_);
      if (!started_) {
        std::thread([this] { Run(); }).detach();
        started_ = true;
      }
      fds_.push_back(fd);
      pending_.fetch_add(1);
    } catch (...) {
      close(fd);  // no thread or no memory: closed here after all
      return;
    }
    wake_.notify_one();
  }

  std::size_t Pending() const { return pending_.load(); }

 private:
  void Run() ZRV_EXCLUDES(mutex_) {
    for (;;) {
      int fd;
      {
        TLock lock(mutex_);
        while (fds_.empty()) wake_.wait(lock.Unique());
        fd = fds_.front();
        fds_.pop_front();
      }
      close(fd);
      pending_.fetch_sub(1);
    }
  }

  TMutex mutex_;
  std::condition_variable wake_;
  std::deque<int> fds_ ZRV_GUARDED_BY(mutex_);
  bool started_ ZRV_GUARDED_BY(mutex_) = false;
  std::atomic<std::size_t> pending_{0};
};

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

}  // namespace

std::string internal::PrivateRuntimeDir() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || dir[0] != '/') return "";
  struct stat info {};
  if (lstat(dir, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
      (info.st_mode & 077) != 0) {
    return "";
  }
  return dir;
}

namespace {

class TPosixInstanceGuard : public TInstanceGuard {
 public:
  TPosixInstanceGuard() = default;
  TPosixInstanceGuard(TFd held, bool untrusted) : held_(std::move(held)), untrusted_(untrusted) {}
  ~TPosixInstanceGuard() override {
    if (untrusted_ && held_) CloseUntrusted(held_.Release());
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

const char* internal::DefaultRunAsAccount() { return "root"; }

std::string UserName() {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  while ((rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0 || found == nullptr || found->pw_name == nullptr) return "";
  std::string name = found->pw_name;
  if (name.size() >= kUserNameBuffer) return "";
  return name;
}

std::string ExeDirectory() {
  std::vector<char> buffer(4096);
  for (;;) {
    ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return "";
    if (static_cast<std::size_t>(length) < buffer.size()) {
      std::string path(buffer.data(), static_cast<std::size_t>(length));
      return path.substr(0, path.rfind('/') + 1);
    }
    buffer.resize(buffer.size() * 2);
  }
}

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

bool RefusePassedDescriptors(int fd) {
  const int off = 0;
  return setsockopt(fd, SOL_SOCKET, SO_PASSRIGHTS, &off, sizeof off) == 0;
}

void CloseUntrusted(int fd) {
  if (fd >= 0) TCloser::Instance().Hand(fd);
}

std::size_t UntrustedClosesPending() { return TCloser::Instance().Pending(); }

bool AppendToFile(const std::string& path, std::string_view text) {
  // Never waits: O_NONBLOCK makes opening a FIFO without a reader fail at once (ENXIO), and
  // anything but a regular file (a FIFO with a reader, a device, a socket) is not written to.
  TFd file(
      open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644));
  struct stat info {};
  if (!file || fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  ssize_t written;
  do {
    written = write(file.Get(), text.data(), text.size());
  } while (written < 0 && errno == EINTR);
  return written == static_cast<ssize_t>(text.size());
}

}  // namespace zrv::os
