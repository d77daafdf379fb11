// Linux: starting a program with posix_spawnp, and waiting for it to end (spawn_posix.h).
#include "platform/os/spawn_posix.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/os/env_internal.h"
#include "platform/os/env_posix.h"

namespace zrv::os::spawn {

namespace {

// Whether environment entry `text` sets a variable that one of `extra` sets too.
bool SetByExtra(std::string_view text, const std::vector<std::string>& extra) {
  for (const std::string& entry : extra) {
    const std::size_t equals = entry.find('=');
    if (equals != std::string::npos &&
        text.starts_with(std::string_view(entry).substr(0, equals + 1)))
      return true;
  }
  return false;
}

// Our environment without NOTIFY_SOCKET and without what `extra` sets, plus `extra`.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> result;
  for (std::string& entry : EnvEntries()) {
    const std::string_view text(entry);
    if (!text.starts_with(kNotifySocketVar) && !SetByExtra(text, extra)) {
      result.push_back(std::move(entry));
    }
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

// The child's set-up: descriptors 0-2 only, `workDir` (empty: ours), no signal blocked and every
// signal at its default. False when the C library could not record it.
bool PrepareChild(posix_spawn_file_actions_t& actions, posix_spawnattr_t& attributes,
                  const std::string& workDir) {
  sigset_t noSignals;
  sigset_t allSignals;
  sigemptyset(&noSignals);
  sigfillset(&allSignals);
  return posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0 &&
         (workDir.empty() ||
          posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str()) == 0) &&
         posix_spawnattr_setsigmask(&attributes, &noSignals) == 0 &&
         posix_spawnattr_setsigdefault(&attributes, &allSignals) == 0 &&
         posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
}

// posix_spawnp with the set-up of PrepareChild: the child's pid, or the system's failure.
TResult<pid_t> SpawnPrepared(std::vector<char*>& argv, std::vector<char*>& env,
                             const std::string& workDir) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  int error = posix_spawn_file_actions_init(&actions);
  if (error != 0) return SystemFailure(error);
  error = posix_spawnattr_init(&attributes);
  if (error != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return SystemFailure(error);
  }
  pid_t pid = -1;
  if (!PrepareChild(actions, attributes, workDir)) {
    error = ENOMEM;
  } else {
    // The search of PATH reads our environment: under its lock (the start returns once the
    // child has run its program, or failed to).
    TLock lock(internal::EnvMutex());
    // glibc reports a failed exec as the result of posix_spawnp itself.
    error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), env.data());
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return SystemFailure(error);
  return pid;
}

}  // namespace

TResult<pid_t> Spawn(std::vector<std::string> argv, const std::string& workDir,
                     const std::vector<std::string>& extraEnv) {
  if (argv.empty()) return SystemFailure(EINVAL);
  std::vector<std::string> env = ChildEnvironment(extraEnv);
  std::vector<char*> argPointers = PointerArray(argv);
  std::vector<char*> envPointers = PointerArray(env);
  return SpawnPrepared(argPointers, envPointers, workDir);
}

TFd OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return TFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));  // always close-on-exec
#else
  (void)pid;
  return TFd();
#endif
}

bool TryReap(pid_t pid) {
  int status;
  const pid_t result = WaitPid(pid, &status, WNOHANG);
  return result == pid || (result < 0 && errno == ECHILD);
}

void Reap(pid_t pid) {
  int status;
  WaitPid(pid, &status, 0);
}

std::optional<int> WaitExited(pid_t pid, const TFd& pidFd, uint32_t timeoutMs) {
  using TClock = std::chrono::steady_clock;
  const auto deadline = TClock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    const pid_t result = WaitPid(pid, &status, WNOHANG);
    if (result == pid) return status;
    if (result < 0)
      return -1;  // no child of ours (someone else reaped it): nothing more to wait for
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now());
    if (left.count() <= 0) return std::nullopt;
    // Without an exit notification the child's state is looked at every 20 ms.
    pollfd fd{pidFd.Get(), POLLIN, 0};
    const int waitMs = static_cast<int>(pidFd ? left.count() : std::min<long>(left.count(), 20));
    Poll(&fd, pidFd ? 1 : 0, waitMs);
  }
}

}  // namespace zrv::os::spawn
