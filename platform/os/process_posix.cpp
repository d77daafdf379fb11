// Linux backend: starting programs, the readiness wait (the sd_notify protocol), kill, shell open,
// and the process-wide reaper that leaves no zombie behind.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/app/mutex.h"
#include "platform/os/cmdline.h"
#include "platform/os/fd_posix.h"
#include "platform/os/process.h"
#include "platform/os/socket_posix.h"
#include "platform/os/spawn_posix.h"
#include "platform/os/user_internal.h"

extern char** environ;

namespace zrv::os {

namespace {

constexpr std::string_view kNotifySocketVar = "NOTIFY_SOCKET=";
constexpr std::string_view kReadyLine = "READY=1";
constexpr const char* kInvalidCommandLine = "invalid command line";

using TClock = std::chrono::steady_clock;

// A descriptor that becomes readable when `pid` exits; empty when the kernel has none to give.
TFd OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return TFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));  // always close-on-exec
#else
  (void)pid;
  return TFd();
#endif
}

// Waits for `pid` without blocking. True when it has been reaped now or was no child of ours.
bool TryReap(pid_t pid) {
  int status;
  pid_t result;
  do {
    result = waitpid(pid, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  return result == pid || (result < 0 && errno == ECHILD);
}

void Reap(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Reaps the children whose TChildProcess was destroyed while they still ran. One per process,
// created on first use and never destroyed, so it can be reached from any thread until the
// process ends. Its thread runs only while it has children to wait for and ends with the last.
// Any thread adopts; the list of orphans and whether the thread runs are guarded by mutex_ (the
// reaper's thread holds it while it reaps and builds its poll set, never while it waits).
class TReaper {
 public:
  static TReaper& Instance() {
    static TReaper* reaper = new TReaper;
    return *reaper;
  }

  void Adopt(pid_t pid, TFd pidFd) ZRV_EXCLUDES(mutex_) {
    TLock lock(mutex_);
    orphans_.push_back(TOrphan{pid, std::move(pidFd)});
    if (running_) {
      const std::uint64_t one = 1;
      (void)!write(wake_.Get(), &one, sizeof one);
      return;
    }
    try {
      // Detached: the thread ends by itself once there is nothing left to do, and this object,
      // never destroyed, outlives it.
      std::thread([this] { Run(); }).detach();
      running_ = true;
    } catch (const std::system_error&) {
      // No thread now: the orphans stay listed and are waited for by the next adoption's thread.
    }
  }

 private:
  struct TOrphan {
    pid_t pid;
    TFd pidFd;
  };

  TReaper() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void Run() ZRV_EXCLUDES(mutex_) {
    for (;;) {
      std::vector<pollfd> fds;
      int timeoutMs = -1;
      {
        TLock lock(mutex_);
        std::erase_if(orphans_, [](const TOrphan& o) { return TryReap(o.pid); });
        if (orphans_.empty()) {
          running_ = false;
          return;
        }
        fds.push_back(pollfd{wake_.Get(), POLLIN, 0});
        for (const TOrphan& orphan : orphans_) {
          if (orphan.pidFd) {
            fds.push_back(pollfd{orphan.pidFd.Get(), POLLIN, 0});
          } else {
            timeoutMs = 100;  // no exit notification for this one: look again shortly
          }
        }
        if (!wake_) timeoutMs = 100;
      }
      poll(fds.data(), fds.size(), timeoutMs);
      std::uint64_t count;
      (void)!read(wake_.Get(), &count, sizeof count);
    }
  }

  TMutex mutex_;
  std::vector<TOrphan> orphans_ ZRV_GUARDED_BY(mutex_);
  bool running_ ZRV_GUARDED_BY(mutex_) = false;  // a thread runs Run (and will look at orphans_)
  const TFd wake_;  // set once: written by Adopt to make Run look again, read by Run
};

// Our environment without NOTIFY_SOCKET, plus `extra`.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (!text.starts_with(kNotifySocketVar)) result.emplace_back(text);
  }
  result.insert(result.end(), extra.begin(), extra.end());
  return result;
}

std::vector<char*> PointerArray(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Starts argv[0] (searched on PATH when it holds no '/') in `workDir` (empty: ours). The child
// gets descriptors 0-2 only, an empty signal mask and default handling of every signal (SIGPIPE,
// which the agent ignores, included), and our environment without NOTIFY_SOCKET plus `extraEnv`.
// Returns the pid, or -1 when the program could not be started; `error` then holds the reason.
pid_t Spawn(std::vector<std::string> argv, const std::string& workDir,
            const std::vector<std::string>& extraEnv, int& error) {
  error = EINVAL;
  if (argv.empty()) return -1;
  std::vector<std::string> env = ChildEnvironment(extraEnv);
  std::vector<char*> argPointers = PointerArray(argv);
  std::vector<char*> envPointers = PointerArray(env);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if ((error = posix_spawn_file_actions_init(&actions)) != 0) return -1;
  if ((error = posix_spawnattr_init(&attributes)) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  sigset_t noSignals;
  sigset_t allSignals;
  sigemptyset(&noSignals);
  sigfillset(&allSignals);
  bool ready =
      posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0 &&
      (workDir.empty() || posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str()) == 0) &&
      posix_spawnattr_setsigmask(&attributes, &noSignals) == 0 &&
      posix_spawnattr_setsigdefault(&attributes, &allSignals) == 0 &&
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  pid_t pid = -1;
  // glibc reports a failed exec as the result of posix_spawnp itself.
  error = ready ? posix_spawnp(&pid, argPointers[0], &actions, &attributes, argPointers.data(),
                               envPointers.data())
                : ENOMEM;
  if (error != 0) pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The per-launch readiness socket: a datagram socket that receives the sender's credentials with
// each datagram. Where the runtime directory is ours alone it is a path socket in a fresh 0700
// directory there, which other accounts can neither reach nor pass anything to; without one, an
// abstract name chosen by the kernel, which any account can reach: there the kernel is asked to
// refuse passed descriptors, every datagram is received with room for all the descriptors it can
// carry (WaitReady), and the socket is closed on a closer thread (see CloseUntrusted).
// Owner: the child process object; the directory goes with it.
class TNotifySocket {
 public:
  TNotifySocket() = default;
  TNotifySocket(const TNotifySocket&) = delete;
  TNotifySocket& operator=(const TNotifySocket&) = delete;
  ~TNotifySocket() {
    if (socket_) CloseUntrusted(socket_.Release());
    if (dir_.empty()) return;
    unlink((dir_ + "/" + kNotifyFile).c_str());
    rmdir(dir_.c_str());
  }

  // Creates the socket; false on failure. Address() is then the NOTIFY_SOCKET value.
  bool Open() {
    socket_ = TFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket_) return false;
    const int on = 1;
    if (setsockopt(socket_.Get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return false;
    RefusePassedDescriptors(socket_.Get());
    const std::string runtime = internal::PrivateRuntimeDir();
    return (!runtime.empty() && BindInPrivateDir(runtime)) || BindAbstract();
  }
  int Get() const { return socket_.Get(); }
  const std::string& Address() const { return address_; }

 private:
  static constexpr const char* kNotifyFile = "notify";

  bool BindInPrivateDir(const std::string& runtime) {
    std::string dir = runtime + "/ZRVAgent-launch-XXXXXX";
    sockaddr_un local;
    // The template has the length of the name mkdtemp makes of it.
    if (PathAddress(dir + "/" + kNotifyFile, local) == 0 || mkdtemp(dir.data()) == nullptr) {
      return false;
    }
    dir_ = dir;  // 0700, ours
    address_ = dir + "/" + kNotifyFile;
    const socklen_t length = PathAddress(address_, local);
    return bind(socket_.Get(), reinterpret_cast<const sockaddr*>(&local), length) == 0;
  }

  // Binding only the family asks the kernel for a unique abstract name.
  bool BindAbstract() {
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    if (bind(socket_.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof(sa_family_t)) != 0) {
      return false;
    }
    socklen_t length = sizeof local;
    if (getsockname(socket_.Get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
    const std::size_t nameLength = length - offsetof(sockaddr_un, sun_path);
    if (nameLength < 2 || local.sun_path[0] != '\0') return false;
    address_ = "@" + std::string(local.sun_path + 1, nameLength - 1);
    return true;
  }

  TFd socket_;
  std::string dir_;      // the private directory holding the socket; empty for an abstract name
  std::string address_;  // NOTIFY_SOCKET form: a path, or "@" + abstract name
};

bool HasReadyLine(std::string_view payload) {
  while (!payload.empty()) {
    std::size_t end = payload.find('\n');
    if (payload.substr(0, end) == kReadyLine) return true;
    if (end == std::string_view::npos) break;
    payload.remove_prefix(end + 1);
  }
  return false;
}

// Datagrams read per look at the readiness socket: between two looks the wait checks its
// deadline and the child's exit, so a flood from other processes can hold up neither.
constexpr int kDatagramsPerLook = 32;
// The pause before the next look while the closers hold their most.
constexpr long kNoRoomPauseMs = 10;

struct TLook {
  bool ready = false;   // a datagram holding READY=1 came from the child
  bool noRoom = false;  // the closers hold their most: nothing more is read for now
};

// Whether `message`, received whole, comes from `pid`.
bool SentBy(msghdr& message, pid_t pid) {
  bool fromChild = false;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS &&
        header->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred credentials;
      std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
      fromChild = credentials.pid == pid;
    }
  }
  return fromChild;
}

// Reads up to kDatagramsPerLook pending datagrams. Descriptors someone passed along (where the
// kernel lets them through) go to the closers (CloseReceivedDescriptors); a datagram that came
// truncated never counts. While the closers hold their most, nothing is read (`noRoom`): the
// descriptors stay queued in the kernel rather than in our table.
TLook LookForReady(int socket, pid_t pid) {
  TLook look;
  for (int i = 0; i < kDatagramsPerLook; ++i) {
    TPassedRoom room;
    if (!room) {
      look.noRoom = true;
      return look;
    }
    char payload[4096];
    TReceiveControl control;
    iovec vector{payload, sizeof payload - 1};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof control.bytes;
    ssize_t received = recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (received < 0) {
      if (errno == EINTR) continue;
      return look;
    }
    if (!CloseReceivedDescriptors(message)) continue;  // hostile: never the child's word
    if (SentBy(message, pid) &&
        HasReadyLine(std::string_view(payload, static_cast<std::size_t>(received)))) {
      look.ready = true;
    }
  }
  return look;  // more may be queued: the socket is still readable then
}

class TPosixChildProcess : public TChildProcess {
 public:
  TPosixChildProcess(pid_t pid, TFd pidFd, std::unique_ptr<TNotifySocket> notify)
      : pid_(pid), pidFd_(std::move(pidFd)), notify_(std::move(notify)) {}

  // A child still running goes to the reaper: it keeps running, and is waited for once it ends.
  ~TPosixChildProcess() override {
    if (reaped_) return;
    try {
      TReaper::Instance().Adopt(pid_, std::move(pidFd_));
    } catch (const std::bad_alloc&) {
      // Out of memory: the child is left unreaped rather than the process ended.
    }
  }

  uint32_t HandleValue() const override { return static_cast<uint32_t>(pid_); }

  // The deadline holds however many datagrams arrive: each look reads a bounded number, and
  // the child's exit and the time are checked between looks.
  TReadyResult WaitReady(uint32_t timeoutMs) override {
    if (ready_) return TReadyResult::Ready;
    if (!notify_) return TReadyResult::Failed;
    const auto deadline = TClock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const TLook look = LookForReady(notify_->Get(), pid_);
      if (look.ready) return Readied();
      if (reaped_ || TryReap(pid_)) {
        reaped_ = true;
        // A notification sent just before the exit still counts.
        return LookForReady(notify_->Get(), pid_).ready ? Readied() : TReadyResult::Failed;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now());
      if (left.count() <= 0) return TReadyResult::TimedOut;
      // Without an exit notification the child's state is looked at every 50 ms. While the
      // closers hold their most, the socket is left out and looked at again after a pause.
      pollfd fds[2] = {{look.noRoom ? -1 : notify_->Get(), POLLIN, 0}, {pidFd_.Get(), POLLIN, 0}};
      long waitMs = pidFd_ ? left.count() : std::min<long>(left.count(), 50);
      if (look.noRoom) waitMs = std::min(waitMs, kNoRoomPauseMs);
      poll(fds, pidFd_ ? 2 : 1, static_cast<int>(waitMs));
    }
  }

  void Kill() override {
    if (reaped_) return;
    kill(pid_, SIGKILL);
    Reap(pid_);
    reaped_ = true;
  }

 private:
  TReadyResult Readied() {
    ready_ = true;
    return TReadyResult::Ready;
  }

  pid_t pid_;
  TFd pidFd_;
  std::unique_ptr<TNotifySocket>
      notify_;           // the per-launch readiness socket; none without watchReady
  bool reaped_ = false;  // the pid is no longer ours: never signal or wait for it again
  bool ready_ = false;
};

}  // namespace

namespace {

// Starts `argv` as Start and StartProgram describe; `error` gets the reason of a failure.
std::unique_ptr<TChildProcess> StartArgv(std::vector<std::string> argv, const std::string& workDir,
                                         bool watchReady, int& error) {
  std::unique_ptr<TNotifySocket> notify;
  std::vector<std::string> extraEnv;
  if (watchReady) {
    notify = std::make_unique<TNotifySocket>();
    errno = 0;
    if (!notify->Open()) {
      error = errno != 0 ? errno : EIO;
      return nullptr;
    }
    extraEnv.push_back(std::string(kNotifySocketVar) + notify->Address());
  }
  const pid_t pid = Spawn(std::move(argv), workDir, extraEnv, error);
  if (pid < 0) return nullptr;
  TFd pidFd = OpenPidFd(pid);
  return std::make_unique<TPosixChildProcess>(pid, std::move(pidFd), std::move(notify));
}

// Waits up to `timeoutMs` for `pid` to end. True when it has ended (and is reaped): `status` holds
// its wait status. False when it still runs.
bool WaitExited(pid_t pid, const TFd& pidFd, uint32_t timeoutMs, int& status) {
  const auto deadline = TClock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pid_t result;
    do {
      result = waitpid(pid, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == pid) return true;
    if (result < 0) {
      status = -1;  // no child of ours (someone else reaped it): nothing more to wait for
      return true;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now());
    if (left.count() <= 0) return false;
    // Without an exit notification the child's state is looked at every 20 ms.
    pollfd fd{pidFd.Get(), POLLIN, 0};
    const int waitMs = static_cast<int>(pidFd ? left.count() : std::min<long>(left.count(), 20));
    poll(&fd, pidFd ? 1 : 0, waitMs);
  }
}

}  // namespace

std::unique_ptr<TChildProcess> TChildProcess::Start(const std::string& commandLine,
                                                    const std::string& workDir, bool watchReady) {
  std::string failure;
  return Start(commandLine, workDir, watchReady, failure);
}

std::unique_ptr<TChildProcess> TChildProcess::Start(const std::string& commandLine,
                                                    const std::string& workDir, bool watchReady,
                                                    std::string& failure) {
  std::optional<std::vector<std::string>> argv = SplitCommandLine(commandLine);
  if (!argv || argv->empty()) {
    failure = kInvalidCommandLine;
    return nullptr;
  }
  int error = 0;
  std::unique_ptr<TChildProcess> child = StartArgv(std::move(*argv), workDir, watchReady, error);
  if (!child) failure = std::strerror(error);
  return child;
}

std::unique_ptr<TChildProcess> TChildProcess::StartProgram(const std::string& program,
                                                           const std::vector<std::string>& args,
                                                           const std::string& workDir,
                                                           bool watchReady, std::string& failure) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  int error = 0;
  std::unique_ptr<TChildProcess> child = StartArgv(std::move(argv), workDir, watchReady, error);
  if (!child) failure = std::strerror(error);
  return child;
}

// The start-and-wait calls the shell backend shares with this file (spawn_posix.h).
namespace spawn {

pid_t Spawn(std::vector<std::string> argv, const std::string& workDir,
            const std::vector<std::string>& extraEnv, int& error) {
  return os::Spawn(std::move(argv), workDir, extraEnv, error);
}
TFd OpenPidFd(pid_t pid) { return os::OpenPidFd(pid); }
bool WaitExited(pid_t pid, const TFd& pidFd, uint32_t timeoutMs, int& status) {
  return os::WaitExited(pid, pidFd, timeoutMs, status);
}
void Adopt(pid_t pid, TFd pidFd) { TReaper::Instance().Adopt(pid, std::move(pidFd)); }

}  // namespace spawn

void IgnoreBrokenPipes() { signal(SIGPIPE, SIG_IGN); }

}  // namespace zrv::os
