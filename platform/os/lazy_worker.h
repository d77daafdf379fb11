// TLazyWorker: the shape of a worker that runs only while there is work. Its thread is started
// when work arrives and none (or too few) runs, ends by itself once it has run out of work (its
// owner's rule says when: a pause without work, the last item done), and is started again by the
// next work. Header only; the Linux closers of untrusted descriptors (fd_posix.cpp) and the
// reaper of children (process_posix.cpp) are built on it.
//
// Contract:
//  - Owner: an object that is never destroyed (a process-wide instance reached from any thread),
//    which holds the TLazyWorker ZRV_GUARDED_BY the lock that guards its work. Start and Ended are
//    called with that lock held, so a thread that sees no work and ends, and work that arrives and
//    finds a thread running, can never cross: work is never left with no thread to take it.
//  - Thread: each one runs the body given to Start, detached. It looks for work under the owner's
//    lock and, when its rule says it is to end, calls Ended under that lock and returns without
//    touching the owner again.
//  - End: a thread ends when its body returns; one held in its work (a blocking close) ends when
//    that work does, or with the process. Nothing joins them: the owner outlives them all.
//  - A thread the system cannot give leaves nothing changed: Start says so, and the work waits
//    for a running thread or the next Start.
#pragma once

#include <cstddef>
#include <thread>
#include <utility>

namespace zrv::os {

class TLazyWorker {
 public:
  // At most `most` threads at once.
  explicit TLazyWorker(std::size_t most = 1) : most_(most) {}
  TLazyWorker(const TLazyWorker&) = delete;
  TLazyWorker& operator=(const TLazyWorker&) = delete;

  // Starts one more thread running `body` when fewer than the most run. False when the most run
  // already or no thread could be had.
  template <class TBody>
  bool Start(TBody&& body) {
    if (running_ >= most_) return false;
    try {
      std::thread(std::forward<TBody>(body)).detach();
    } catch (...) {  // std::system_error, or no memory for the thread's state
      return false;
    }
    ++running_;
    ++started_;
    return true;
  }

  // By a thread that is to end, as its last touch of the owner.
  void Ended() { --running_; }

  // Threads running now (those held in their work included).
  std::size_t Running() const { return running_; }
  // Threads started since the owner was made.
  std::size_t Started() const { return started_; }

 private:
  const std::size_t most_;
  std::size_t running_ = 0;
  std::size_t started_ = 0;
};

}  // namespace zrv::os
