// Follows a file that other processes append lines to (the agent's trace, the notifier's log)
// and stamps each complete line with the moment it was first seen. A thread of its own waits for
// the file to change (Linux: inotify; Windows: a 1 ms poll), so a line's stamp does not depend on
// how often the benchmark's main thread looks: the stamp is at most one wake-up after the write.
// Owner: the benchmark's main thread; the follower thread ends when the object is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/harness.h"

namespace zrv::bench {

// Waits for changes of one file. Platform part (stamped_tail_posix.cpp / stamped_tail_win.cpp).
class TFileWatch {
 public:
  virtual ~TFileWatch() = default;
  // Creates the watch; the file is created (empty) when missing, so it can be watched at once.
  static std::unique_ptr<TFileWatch> Create(const std::string& path);
  // Blocks until the file may have changed or Stop is called (spurious returns allowed).
  virtual void Wait() = 0;
  // Ends the current and every later Wait; any thread.
  virtual void Stop() = 0;
};

class TStampedTail {
 public:
  using TClock = std::chrono::steady_clock;
  struct TLine {
    std::string text;
    TClock::time_point seen;
  };

  explicit TStampedTail(std::string path);
  ~TStampedTail();
  TStampedTail(const TStampedTail&) = delete;
  TStampedTail& operator=(const TStampedTail&) = delete;

  // The lines completed since the last call, oldest first.
  std::vector<TLine> NewLines();
  const std::string& Path() const { return path_; }

 private:
  void Follow();
  void ReadAppended();

  const std::string path_;
  std::unique_ptr<TFileWatch> watch_;
  std::atomic<bool> stop_{false};
  TTailReader reader_;  // follower thread only
  std::mutex mutex_;
  std::vector<TLine> lines_;  // guarded by mutex_
  std::thread thread_;        // last: starts after everything it uses
};

}  // namespace zrv::bench
