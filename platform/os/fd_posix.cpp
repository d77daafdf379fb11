// The safe end of descriptors other accounts could reach: refusing passed descriptors, and the
// closer thread.
#include "platform/os/fd_posix.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

namespace zrv::os {

namespace {

// SO_PASSRIGHTS (Linux 6.16) where the C library's headers do not name it yet. The value is the
// generic one; the architectures with their own socket option numbers do not build this program.
#ifndef SO_PASSRIGHTS
#define SO_PASSRIGHTS 83
#endif

// The one thread that closes descriptors other accounts could have reached. Never destroyed: its
// detached thread may still be in a close when the process ends.
class TCloser {
 public:
  static TCloser& Instance() {
    static TCloser* closer = new TCloser;
    return *closer;
  }

  void Hand(int fd) {
    try {
      std::lock_guard lock(mutex_);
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
  void Run() {
    for (;;) {
      int fd;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !fds_.empty(); });
        fd = fds_.front();
        fds_.pop_front();
      }
      close(fd);
      pending_.fetch_sub(1);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<int> fds_;
  bool started_ = false;
  std::atomic<std::size_t> pending_{0};
};

}  // namespace

bool RefusePassedDescriptors(int fd) {
  const int off = 0;
  return setsockopt(fd, SOL_SOCKET, SO_PASSRIGHTS, &off, sizeof off) == 0;
}

void CloseUntrusted(int fd) {
  if (fd >= 0) TCloser::Instance().Hand(fd);
}

std::size_t UntrustedClosesPending() { return TCloser::Instance().Pending(); }

}  // namespace zrv::os
