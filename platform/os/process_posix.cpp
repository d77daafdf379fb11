// Linux backend of process.h: the started program (TChildProcess: its readiness wait, kill and
// end) and the process-wide reaper that leaves no zombie behind. Starting is spawn_posix.cpp's,
// the readiness socket readiness_posix.cpp's.
#include <poll.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/os/cmdline.h"
#include "platform/os/fd_posix.h"
#include "platform/os/lazy_worker.h"
#include "platform/os/process.h"
#include "platform/os/readiness_posix.h"
#include "platform/os/spawn_posix.h"

namespace zrv::os {

namespace {

constexpr const char* kInvalidCommandLine = "invalid command line";

// Set once the child has been reaped, by whoever reaps it: the TChildProcess, or the reaper.
using TEndedFlag = std::shared_ptr<std::atomic<bool>>;

class TPosixProcessWatch : public TProcessWatch {
 public:
  explicit TPosixProcessWatch(TEndedFlag ended) : ended_(std::move(ended)) {}
  bool Ended() const override { return ended_->load(); }

 private:
  const TEndedFlag ended_;
};

// Reaps the children whose TChildProcess was destroyed while they still ran. One per process,
// created on first use and never destroyed, so it can be reached from any thread until the
// process ends. Its thread (a TLazyWorker of one) runs only while it has children to wait for
// and ends with the last. Any thread adopts; the list of orphans and the thread are guarded by
// mutex_ (the reaper's thread holds it while it reaps and builds its poll set, never while it
// waits).
class TReaper {
 public:
  static TReaper& Instance() {
    static TReaper* reaper = new TReaper;
    return *reaper;
  }

  // `ended` (may be null) is set once the child has been reaped.
  void Adopt(pid_t pid, TFd pidFd, TEndedFlag ended) ZRV_EXCLUDES(mutex_) {
    TLock lock(mutex_);
    orphans_.push_back(TOrphan{pid, std::move(pidFd), std::move(ended)});
    if (thread_.Running() > 0) {
      wake_.Wake();
      return;
    }
    // No thread now: the orphans stay listed and are waited for by the next adoption's thread.
    thread_.Start([this] { Run(); });
  }

 private:
  struct TOrphan {
    pid_t pid;
    TFd pidFd;
    TEndedFlag ended;
  };

  void Run() ZRV_EXCLUDES(mutex_) {
    for (;;) {
      std::vector<pollfd> fds;
      int timeoutMs = -1;
      if (!Watch(fds, timeoutMs)) return;
      Poll(fds.data(), fds.size(), timeoutMs);
      wake_.Drain();
    }
  }

  // Reaps the orphans that have ended and fills `fds` and `timeoutMs` with the wait for the
  // others. False when none is left: the thread ends.
  bool Watch(std::vector<pollfd>& fds, int& timeoutMs) ZRV_EXCLUDES(mutex_) {
    TLock lock(mutex_);
    std::erase_if(orphans_, [](const TOrphan& o) {
      if (!spawn::TryReap(o.pid)) return false;
      if (o.ended) o.ended->store(true);
      return true;
    });
    if (orphans_.empty()) {
      thread_.Ended();
      return false;
    }
    fds.push_back(pollfd{wake_.Fd(), POLLIN, 0});
    for (const TOrphan& orphan : orphans_) {
      if (orphan.pidFd) {
        fds.push_back(pollfd{orphan.pidFd.Get(), POLLIN, 0});
      } else {
        timeoutMs = 100;  // no exit notification for this one: look again shortly
      }
    }
    if (!wake_.Valid()) timeoutMs = 100;
    return true;
  }

  TMutex mutex_;
  std::vector<TOrphan> orphans_ ZRV_GUARDED_BY(mutex_);
  TLazyWorker thread_ ZRV_GUARDED_BY(mutex_);  // runs Run (and will look at orphans_)
  const TWake wake_;  // set once: woken by Adopt to make Run look again, drained by Run
};

class TPosixChildProcess : public TChildProcess {
 public:
  TPosixChildProcess(pid_t pid, TFd pidFd, std::unique_ptr<TNotifySocket> notify)
      : pid_(pid),
        pidFd_(std::move(pidFd)),
        notify_(std::move(notify)),
        ended_(std::make_shared<std::atomic<bool>>(false)) {}

  // A child still running goes to the reaper: it keeps running, and is waited for once it ends.
  ~TPosixChildProcess() override {
    if (reaped_) return;
    try {
      TReaper::Instance().Adopt(pid_, std::move(pidFd_), ended_);
    } catch (const std::bad_alloc&) {
      // Out of memory: the child is left unreaped rather than the process ended.
    }
  }

  uint32_t HandleValue() const override { return static_cast<uint32_t>(pid_); }

  TReadyResult WaitReady(uint32_t timeoutMs) override {
    if (ready_) return TReadyResult::Ready;
    if (!notify_) return TReadyResult::Failed;
    const TReadyResult result = notify_->WaitReady(pid_, pidFd_, timeoutMs, [this] {
      if (!reaped_ && spawn::TryReap(pid_)) MarkReaped();
      return reaped_;
    });
    ready_ = result == TReadyResult::Ready;
    return result;
  }

  void Kill() override {
    if (reaped_) return;
    kill(pid_, SIGKILL);
    spawn::Reap(pid_);
    MarkReaped();
  }

  std::unique_ptr<TProcessWatch> Watch() const override {
    return std::make_unique<TPosixProcessWatch>(ended_);
  }

 private:
  pid_t pid_;
  TFd pidFd_;
  std::unique_ptr<TNotifySocket> notify_;  // the per-launch readiness socket; none without
                                           // watchReady
  bool reaped_ = false;  // the pid is no longer ours: never signal or wait for it again
  bool ready_ = false;
  const TEndedFlag ended_;  // shared with the watches and, once adopted, the reaper

  void MarkReaped() {
    reaped_ = true;
    ended_->store(true);
  }
};

// Starts `argv` as Start and StartProgram describe.
TResult<std::unique_ptr<TChildProcess>> StartArgv(std::vector<std::string> argv,
                                                  const TLaunchOptions& options) {
  std::unique_ptr<TNotifySocket> notify;
  std::vector<std::string> extraEnv;
  if (options.watchReady) {
    notify = std::make_unique<TNotifySocket>();
    TFailure failure = notify->Open();
    if (failure.Failed()) return failure;
    extraEnv.push_back(std::string(spawn::kNotifySocketVar) + notify->Address());
  }
  if (!options.userPipe.empty()) {
    extraEnv.push_back(std::string(kUserPipeVariable) + "=" + options.userPipe);
  }
  TResult<pid_t> pid = spawn::Spawn(std::move(argv), options.workDir, extraEnv);
  if (!pid) return pid.Failure();
  TFd pidFd = spawn::OpenPidFd(pid.Value());
  return std::unique_ptr<TChildProcess>(
      std::make_unique<TPosixChildProcess>(pid.Value(), std::move(pidFd), std::move(notify)));
}

}  // namespace

TResult<std::unique_ptr<TChildProcess>> TChildProcess::Start(const std::string& commandLine,
                                                             const TLaunchOptions& options) {
  std::optional<std::vector<std::string>> argv = SplitCommandLine(commandLine);
  if (!argv || argv->empty()) return TFailure{TFailureKind::InvalidArgument, kInvalidCommandLine};
  return StartArgv(std::move(*argv), options);
}

TResult<std::unique_ptr<TChildProcess>> TChildProcess::StartProgram(
    const std::string& program, const std::vector<std::string>& args,
    const TLaunchOptions& options) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return StartArgv(std::move(argv), options);
}

void spawn::Adopt(pid_t pid, TFd pidFd) {
  TReaper::Instance().Adopt(pid, std::move(pidFd), nullptr);
}

void IgnoreBrokenPipes() { signal(SIGPIPE, SIG_IGN); }

}  // namespace zrv::os
