// The Linux low layer for descriptors, used by the product, the tools, the tests and the
// benchmarks alike: the owning wrapper of a file descriptor (one owner, closed when the wrapper
// dies), the ways a descriptor that another account may have reached is ended safely, and the one
// place that disposes of descriptors a peer passed along with a message.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <utility>

namespace zrv::os {

class TFd {
 public:
  TFd() = default;
  explicit TFd(int fd) : fd_(fd) {}
  TFd(TFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  TFd& operator=(TFd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  ~TFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Asks the kernel to refuse descriptors passed (SCM_RIGHTS) to socket `fd` and to the
// connections a listening `fd` accepts: the sender's sendmsg fails with EPERM. False where the
// kernel has no such option (before Linux 6.16: ENOPROTOOPT); then see CloseUntrusted.
bool RefusePassedDescriptors(int fd);

// Closes `fd`, a socket another account could reach, on the process-wide closer thread, never on
// the caller's. Why: when a socket is closed with messages still queued on it that carry
// descriptors, the kernel drops the last reference to those descriptors in the closing thread, and
// the last close of a TCP socket with a long SO_LINGER blocks that thread for as long as the
// sender likes. The closer is detached and lives as long as the process; at exit it is ended with
// the other threads even when a close holds it. If it cannot be started, `fd` is closed here.
void CloseUntrusted(int fd);
// Ends the socket `fd` owns: here when it refuses passed descriptors (RefusePassedDescriptors
// said so), else on the closer thread. `fd` holds nothing afterwards.
inline void CloseUntrusted(TFd& fd, bool refusesPassed) {
  if (refusesPassed || !fd) {
    fd.Reset();
  } else {
    CloseUntrusted(fd.Release());
  }
}
// Descriptors handed to CloseUntrusted and not closed yet (one close that blocks holds them up).
std::size_t UntrustedClosesPending();

// Ends every descriptor a peer passed (SCM_RIGHTS) in the control data `message` received: we
// never take any, and each goes to the closer (CloseUntrusted), since its last close may block.
// Call it after every recvmsg that may carry them (with MSG_CMSG_CLOEXEC, so none leaks into a
// program started meanwhile), MSG_PEEK included: a peeked message carries its own copies.
void CloseReceivedDescriptors(msghdr& message);

}  // namespace zrv::os
