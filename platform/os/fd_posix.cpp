// The restarting calls and poll, the wake object; the safe end of descriptors other accounts could
// reach: refusing passed descriptors, the closer threads, and the one receive that ends the
// descriptors a peer passed with a message.
#include "platform/os/fd_posix.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>

#include "platform/base/mutex.h"
#include "platform/os/lazy_worker.h"

namespace zrv::os {

namespace {

// SO_PASSRIGHTS (Linux 6.16) where the C library's headers do not name it yet. The value is the
// generic one; the architectures with their own socket option numbers do not build this program.
#ifndef SO_PASSRIGHTS
#define SO_PASSRIGHTS 83
#endif

std::atomic<std::size_t> gHostileMessages{0};

// The value of the socket option `option` of `fd`; none when it cannot be read (no socket).
std::optional<int> SocketOption(int fd, int option) {
  int value = 0;
  socklen_t length = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0 || length != sizeof value) {
    return std::nullopt;
  }
  return value;
}

bool IsUnixSocket(int fd) { return SocketOption(fd, SO_DOMAIN) == AF_UNIX; }

// Makes the last close of socket `fd` abort its connection instead of waiting for unsent data to
// go (SO_LINGER {1, 0}). Nothing for what is no socket.
void DisarmLinger(int fd) {
  const linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

bool TakeWaitingConnections(int fd);
void EndPassedDescriptors(msghdr& message);

// The closer threads: they close descriptors other accounts could have reached. Never destroyed:
// a detached closer may still be in a close when the process ends. Any thread hands descriptors
// over; the queue, the closers (a TLazyWorker of kMaxCloserThreads) and the count of idle ones,
// and the room taken are guarded by mutex_, and a close runs with it released. The first closer
// started (the keeper) is kept for good; the others are started while every running one is busy
// and end after kCloserIdleMs without work.
class TCloser {
 public:
  static TCloser& Instance() {
    static TCloser* closer = new TCloser;
    return *closer;
  }

  // Queues `fd` for a closer; `received`: a peer passed it to us (its linger is disarmed first).
  void Hand(int fd, bool received) ZRV_EXCLUDES(mutex_) {
    bool queued;
    {
      TLock lock(mutex_);
      queued = Queue(TEntry{fd, received});
    }
    if (queued) {
      wake_.notify_one();
    } else {
      End(TEntry{fd, received});  // no closer or no memory: ended here after all
    }
  }

  std::size_t Pending() const { return pending_.load(); }

  bool TakeRoom(std::size_t count) ZRV_EXCLUDES(mutex_) {
    TLock lock(mutex_);
    if (pending_.load() + room_ + count > kMaxHeldByClosers) return false;
    room_ += count;
    return true;
  }
  void GiveRoom(std::size_t count) ZRV_EXCLUDES(mutex_) {
    TLock lock(mutex_);
    room_ -= count;
  }

 private:
  struct TEntry {
    int fd;
    bool received;
  };

  bool Queue(TEntry entry) ZRV_REQUIRES(mutex_) {
    try {
      fds_.push_back(entry);
    } catch (...) {
      return false;
    }
    pending_.fetch_add(1);
    // Busy closers may be held in their closes for good: a new one takes what they cannot. No
    // thread now (at the most, or none to be had): a running closer takes it, if there is one.
    if (fds_.size() > idle_) {
      const bool keeper = closers_.Started() == 0;
      closers_.Start([this, keeper] { Run(keeper); });
    }
    if (closers_.Running() > 0) return true;
    fds_.pop_back();
    pending_.fetch_sub(1);
    return false;
  }

  void Run(bool keeper) ZRV_EXCLUDES(mutex_) {
    for (;;) {
      const std::optional<TEntry> entry = Next(keeper);
      if (!entry) return;
      End(*entry);
      pending_.fetch_sub(1);
    }
  }

  // The next descriptor to close; none when this closer is to end (idle too long, not the keeper).
  std::optional<TEntry> Next(bool keeper) ZRV_EXCLUDES(mutex_) {
    TLock lock(mutex_);
    ++idle_;
    while (fds_.empty()) {
      if (keeper) {
        wake_.wait(lock.Unique());
      } else if (wake_.wait_for(lock.Unique(), std::chrono::milliseconds(kCloserIdleMs)) ==
                     std::cv_status::timeout &&
                 fds_.empty()) {
        --idle_;
        closers_.Ended();
        return std::nullopt;
      }
    }
    --idle_;
    const TEntry entry = fds_.front();
    fds_.pop_front();
    return entry;
  }

  // Closes the entry's descriptor. A unix socket is emptied first, so that its close drops nothing
  // on this thread; any other socket a peer passed us aborts its connection when closed, instead
  // of waiting for unsent data to go (SO_LINGER {1, 0}).
  void End(TEntry entry) {
    const int fd = entry.fd;
    if (!IsUnixSocket(fd)) {
      if (entry.received) DisarmLinger(fd);
    } else {
      shutdown(fd, SHUT_RD);       // nothing more can be queued on it, no connection made to it
      TakeWaitingConnections(fd);  // what is left goes with the close
      TakeQueuedMessages(fd);
    }
    close(fd);
  }

  // The messages queued on `fd`, their descriptors handed over (ReceiveMessage). A
  // stream ends with a read of 0 bytes; with credentials asked for, a message of 0 bytes comes
  // with control data and the end of a datagram or packet socket without.
  void TakeQueuedMessages(int fd) {
    const bool stream = SocketOption(fd, SO_TYPE) == SOCK_STREAM;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    for (;;) {
      TPassedRoom room;
      if (!room) return;  // the closers hold their most: the rest go with the close
      char data[4096];
      TReceiveControl control;
      iovec into{data, sizeof data};
      msghdr message = ReceiveHeader(into, control);
      const ssize_t got = ReceiveMessage(fd, message, MSG_DONTWAIT);
      if (got == kTruncatedMessage) continue;  // its descriptors are handed over all the same
      if (got < 0) return;
      if (got == 0 && (stream || message.msg_controllen == 0)) return;  // the end
    }
  }

  TMutex mutex_;
  std::condition_variable wake_;
  std::deque<TEntry> fds_ ZRV_GUARDED_BY(mutex_);
  TLazyWorker closers_ ZRV_GUARDED_BY(mutex_){kMaxCloserThreads};  // held-up ones included
  std::size_t idle_ ZRV_GUARDED_BY(mutex_) = 0;                    // closers waiting for work
  std::size_t room_ ZRV_GUARDED_BY(mutex_) = 0;                    // taken by TPassedRoom
  std::atomic<std::size_t> pending_{0};                            // queued or in a close
};

// The connections a listening `fd` has not accepted yet, each handed over to be closed. True
// when none is left (nothing for a socket that is not listening); false when some could not be
// taken (the closers hold their most, or the system refused): those go with the socket's close.
bool TakeWaitingConnections(int fd) {
  if (SocketOption(fd, SO_ACCEPTCONN).value_or(0) == 0) return true;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  for (;;) {
    TPassedRoom room(1);
    if (!room) return false;
    const int connection = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    CloseUntrusted(connection);
  }
}

// Hands every descriptor passed (SCM_RIGHTS) in the control data of `message` to a closer.
void EndPassedDescriptors(msghdr& message) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const unsigned char* data = CMSG_DATA(c);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, data + i * sizeof(int), sizeof fd);
      TCloser::Instance().Hand(fd, true);
    }
  }
}

// `call()` made again while it fails with EINTR.
template <class TCall>
auto Restarting(TCall call) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

// The milliseconds left until `deadline`, rounded up; 0 once it has passed.
int MsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

}  // namespace

TFailure SystemFailure(int error) {
  switch (error) {
    case EAGAIN:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return {TFailureKind::OutOfResources, std::strerror(error)};
    default:
      return {TFailureKind::Other, std::strerror(error)};
  }
}

ssize_t Write(int fd, const void* data, std::size_t size) {
  return Restarting([&] { return write(fd, data, size); });
}

ssize_t Send(int fd, const void* data, std::size_t size, int flags) {
  return Restarting([&] { return send(fd, data, size, flags); });
}

ssize_t Recv(int fd, void* data, std::size_t size, int flags) {
  return Restarting([&] { return recv(fd, data, size, flags); });
}

pid_t WaitPid(pid_t pid, int* status, int options) {
  return Restarting([&] { return waitpid(pid, status, options); });
}

int Flock(int fd, int operation) {
  return Restarting([&] { return flock(fd, operation); });
}

int Poll(pollfd* fds, nfds_t count, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (int waitMs = timeoutMs;; waitMs = MsLeft(deadline)) {
    const int ready = poll(fds, count, timeoutMs < 0 ? -1 : waitMs);
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

TWake::TWake() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void TWake::Wake() const {
  if (!fd_) return;
  const std::uint64_t one = 1;
  // EAGAIN: the counter is full, so it is readable already.
  [[maybe_unused]] const ssize_t written = write(fd_.Get(), &one, sizeof one);
}

void TWake::Drain() const {
  if (!fd_) return;
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t got = read(fd_.Get(), &count, sizeof count);
}

bool RefusePassedDescriptors(int fd) {
  const int off = 0;
  return setsockopt(fd, SOL_SOCKET, SO_PASSRIGHTS, &off, sizeof off) == 0;
}

void CloseUntrusted(int fd) {
  if (fd >= 0) TCloser::Instance().Hand(fd, false);
}

void CloseUntrustedListener(TFd& fd, bool refusesPassed) {
  if (fd && !refusesPassed) {
    shutdown(fd.Get(), SHUT_RD);  // no connection is made to it from now on
    // Should some be left, the close could block: then it is a closer's, name and all.
    if (!TakeWaitingConnections(fd.Get())) {
      CloseUntrusted(fd.Release());
      return;
    }
  }
  fd.Reset();
}

std::size_t UntrustedClosesPending() { return TCloser::Instance().Pending(); }

msghdr ReceiveHeader(iovec& data, TReceiveControl& control) {
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control.bytes;
  message.msg_controllen = sizeof control.bytes;
  return message;
}

ssize_t ReceiveMessage(int fd, msghdr& message, int flags) {
  const ssize_t got = Restarting([&] { return recvmsg(fd, &message, flags | MSG_CMSG_CLOEXEC); });
  if (got < 0) return -errno;
  EndPassedDescriptors(message);
  if ((message.msg_flags & MSG_CTRUNC) == 0) return got;
  gHostileMessages.fetch_add(1);
  return kTruncatedMessage;
}

std::size_t HostileMessagesSeen() { return gHostileMessages.load(); }

TPassedRoom::TPassedRoom(std::size_t count)
    : count_(TCloser::Instance().TakeRoom(count) ? count : 0) {}

TPassedRoom::~TPassedRoom() {
  if (count_ != 0) TCloser::Instance().GiveRoom(count_);
}

}  // namespace zrv::os
