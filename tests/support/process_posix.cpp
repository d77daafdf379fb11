#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/process.h"

extern char** environ;

namespace zrv::test {

struct TTestProcess::TImpl {
  pid_t pid = -1;
  std::optional<int> exitCode;
};

TTestProcess::TTestProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& outputPath)
    : impl_(std::make_unique<TImpl>()) {
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!outputPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // The child starts with default signal handling whatever the test runner changed.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all_signals, none;
  sigfillset(&all_signals);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all_signals);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // A start can fail for a passing reason (out of processes or memory for a moment, a program
  // still open for writing just after its build): it is tried again a few times; a lasting one
  // fails at once. Either way the failure names the system's reason.
  int rc = 0;
  int tries = 0;
  for (;;) {
    ++tries;
    rc = posix_spawn(&impl_->pid, program.c_str(), &actions, &attr, argv.data(), environ);
    const bool passing = rc == EAGAIN || rc == ENOMEM || rc == ETXTBSY || rc == EINTR;
    if (rc == 0 || !passing || tries >= kStartTries) break;
    std::this_thread::sleep_for(kStartRetryPause);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc) + ", " +
                             std::to_string(tries) + (tries == 1 ? " try" : " tries"));
  }
}

TTestProcess::~TTestProcess() {
  if (!impl_->exitCode && Running()) Kill();
}

std::optional<int> TTestProcess::WaitExit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!impl_->exitCode) {
    int status = 0;
    pid_t r = waitpid(impl_->pid, &status, WNOHANG);
    if (r == impl_->pid) {
      impl_->exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return impl_->exitCode;
}

bool TTestProcess::Running() { return !WaitExit(std::chrono::milliseconds(0)); }

bool TTestProcess::RequestQuit() { return kill(impl_->pid, SIGTERM) == 0; }

bool TTestProcess::EndSession(unsigned long /*endFlags*/) { return kill(impl_->pid, SIGHUP) == 0; }

void TTestProcess::Kill() {
  if (impl_->exitCode) return;
  kill(impl_->pid, SIGKILL);
  WaitExit(std::chrono::milliseconds(10000));
}

unsigned long TTestProcess::Id() const { return static_cast<unsigned long>(impl_->pid); }

bool DismissWindow(unsigned long, const std::string&) { return false; }
bool HasWindow(unsigned long, const std::string&) { return false; }
std::optional<bool> AskToEndSession(unsigned long, std::chrono::milliseconds) {
  return std::nullopt;
}

}  // namespace zrv::test
