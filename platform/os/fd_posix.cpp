// The safe end of descriptors other accounts could reach: refusing passed descriptors, the
// closer thread, and the one place where descriptors a peer passed with a message are ended.
#include "platform/os/fd_posix.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <thread>

#include "platform/app/mutex.h"

namespace zrv::os {

namespace {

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

}  // namespace

bool RefusePassedDescriptors(int fd) {
  const int off = 0;
  return setsockopt(fd, SOL_SOCKET, SO_PASSRIGHTS, &off, sizeof off) == 0;
}

void CloseUntrusted(int fd) {
  if (fd >= 0) TCloser::Instance().Hand(fd);
}

std::size_t UntrustedClosesPending() { return TCloser::Instance().Pending(); }

void CloseReceivedDescriptors(msghdr& message) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const unsigned char* data = CMSG_DATA(c);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, data + i * sizeof(int), sizeof fd);
      CloseUntrusted(fd);
    }
  }
}

}  // namespace zrv::os
