// Linux: inotify on the file (IN_MODIFY) and an eventfd for Stop, in one poll.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>

#include "bench/stamped_tail.h"
#include "platform/os/fd_posix.h"

namespace zrv::bench {
namespace {

class TInotifyWatch final : public TFileWatch {
 public:
  TInotifyWatch(os::TFd watch, os::TFd stop) : watch_(std::move(watch)), stop_(std::move(stop)) {}

  void Wait() override {
    pollfd fds[2] = {{watch_.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
    // An interrupted poll returns as well, which the caller takes as a spurious wake-up.
    if (poll(fds, 2, -1) <= 0) return;
    if ((fds[0].revents & POLLIN) != 0) {
      char events[4096];
      // Empties the queue, since leftover events would end the next poll at once; the descriptor
      // is non-blocking, so the loop stops when nothing is left.
      while (read(watch_.Get(), events, sizeof events) > 0) {
      }
    }
  }

  void Stop() override {
    const std::uint64_t one = 1;
    // Nothing reads the counter back, so it stays readable and every later Wait returns at once.
    ssize_t written = write(stop_.Get(), &one, sizeof one);
    (void)written;
  }

 private:
  os::TFd watch_;
  os::TFd stop_;
};

}  // namespace

std::unique_ptr<TFileWatch> TFileWatch::Create(const std::string& path) {
  // The open comes first because inotify_add_watch fails on a path that does not exist; without
  // O_TRUNC, lines already there are kept.
  os::TFd file(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  os::TFd watch(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  os::TFd stop(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!file || !watch || !stop || inotify_add_watch(watch.Get(), path.c_str(), IN_MODIFY) < 0) {
    return nullptr;
  }
  return std::make_unique<TInotifyWatch>(std::move(watch), std::move(stop));
}

}  // namespace zrv::bench
