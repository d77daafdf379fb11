// The Linux low layer for descriptors, used by the product, the tools, the tests and the
// benchmarks alike: the owning wrapper of a file descriptor (one owner, closed when the wrapper
// dies), the system calls that a signal could cut short, restarted here and nowhere else, the one
// wake object and the one poll every waiter uses, the ways a descriptor that another account may
// have reached is ended safely, and the one receive that disposes of descriptors a peer passed
// along with a message.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

#include "platform/base/failure.h"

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

// The failure for errno `error`: OutOfResources for the system's shortages (EAGAIN, EMFILE,
// ENFILE, ENOBUFS, ENOMEM), else Other; the detail is the system's text (strerror).
TFailure SystemFailure(int error);

// The restarting calls: each is the system call of its name, made again for as long as it fails
// with EINTR (a signal's handler ran while it waited), so that no caller writes that loop itself.
// The result and errno are those of the last call. A call that waits with a deadline keeps the
// rest of it when restarted (Poll); the others wait without limit or not at all (a nonblocking
// descriptor, WNOHANG, LOCK_NB).
ssize_t Write(int fd, const void* data, std::size_t size);
ssize_t Send(int fd, const void* data, std::size_t size, int flags);
ssize_t Recv(int fd, void* data, std::size_t size, int flags);
pid_t WaitPid(pid_t pid, int* status, int options);
int Flock(int fd, int operation);

// Waits as poll(2) does, at most `timeoutMs` (negative: without limit), restarted after a signal
// with the time that is left. The number of entries ready, 0 when the time ran out, -1 on any
// other failure (errno says why).
int Poll(pollfd* fds, nfds_t count, int timeoutMs);

// Wakes one waiter: Wake() from any thread makes Fd() readable until the waiter's Drain(); wakes
// before that fold into one. An eventfd, close-on-exec and nonblocking. Owner: the waiter's object
// (movable, like TFd). Without one (the system had none to give) Valid() is false, Wake() does
// nothing and the waiter has only its timeouts; nothing queued is lost either way, since a waiter
// looks at its work after every wait.
class TWake {
 public:
  TWake();
  bool Valid() const { return fd_.Valid(); }
  int Fd() const { return fd_.Get(); }
  void Wake() const;
  void Drain() const;

 private:
  TFd fd_;
};

// Asks the kernel to refuse descriptors passed (SCM_RIGHTS) to socket `fd` and to the
// connections a listening `fd` accepts: the sender's sendmsg fails with EPERM. False where the
// kernel has no such option (before Linux 6.16: ENOPROTOOPT); then see CloseUntrusted.
bool RefusePassedDescriptors(int fd);

// The most descriptors one message can carry (the kernel's SCM_MAX_FD).
inline constexpr std::size_t kMaxPassedPerMessage = 253;

// Room for the control data of any message our sockets receive: the sender's credentials
// (SO_PASSCRED) and as many descriptors as one message can carry. With less, the kernel drops
// the descriptors that do not fit inside recvmsg, and the last close of such a descriptor (a TCP
// socket with a long SO_LINGER) then runs on the receiving thread. Every recvmsg of a socket
// that may carry descriptors uses one of these (about 1 KiB: fine on any thread's stack).
struct TReceiveControl {
  alignas(cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(ucred)) +
                                       CMSG_SPACE(sizeof(int) * kMaxPassedPerMessage)];
};

// Closes `fd`, a socket another account could reach, on a closer thread, never on the caller's.
// Why: when a socket is closed with messages still queued on it that carry descriptors, the
// kernel drops the last reference to those descriptors in the closing thread, and the last close
// of a TCP socket with a long SO_LINGER blocks that thread for as long as the sender likes. So a
// closer first stops a unix socket from receiving more (shutdown SHUT_RD, and new connections to
// a listening one are refused), takes out the connections waiting to be accepted (each closed the
// same way) and the messages queued (their descriptors go to the closers too), then
// closes it. Several closers run at once (at most kMaxCloserThreads), so a close that is held up
// all the same (a descriptor whose last close blocks for another reason) holds up that closer
// only: the next close is taken by an idle closer or a new one. One closer lives as long as the
// process; the others end after kCloserIdleMs without work. All are detached: one held in a close
// at exit is ended with the process. If no closer can be started, `fd` is closed here.
void CloseUntrusted(int fd);
// Ends the socket `fd` owns: here when it refuses passed descriptors (RefusePassedDescriptors
// said so), else on a closer thread. `fd` holds nothing afterwards.
inline void CloseUntrusted(TFd& fd, bool refusesPassed) {
  if (refusesPassed || !fd) {
    fd.Reset();
  } else {
    CloseUntrusted(fd.Release());
  }
}
// Ends a listening unix socket `fd` owns that others could reach, with its name freed before this
// returns (a server that stops can be followed at once by another on the same name): when it
// refuses passed descriptors, closed here; else connections to it are refused from now on
// (shutdown SHUT_RD), those not accepted yet are taken out and handed to the closers (they may
// hold descriptors), and the socket, which then holds nothing that could block its close, is
// closed here. `fd` holds nothing afterwards.
void CloseUntrustedListener(TFd& fd, bool refusesPassed);
inline constexpr std::size_t kMaxCloserThreads = 8;
inline constexpr int kCloserIdleMs = 200;
// Descriptors handed to CloseUntrusted and not closed yet (closes held up count until they end).
std::size_t UntrustedClosesPending();

// The header of a recvmsg into `data` with room for the control data of any message in `control`
// (both must outlive the receive). Built anew for every receive: the kernel changes it.
msghdr ReceiveHeader(iovec& data, TReceiveControl& control);

// What ReceiveMessage returns for a message whose control data came truncated (MSG_CTRUNC).
inline constexpr ssize_t kTruncatedMessage = -EXFULL;

// Receives one message from socket `fd`: recvmsg(fd, &message, flags | MSG_CMSG_CLOEXEC), restarted
// after a signal; `message` from ReceiveHeader. Every descriptor a peer passed (SCM_RIGHTS) is
// ended (we never take any), MSG_PEEK included (a peeked message carries its own copies): each goes
// to a closer, since its last close may block; there a socket of any family but unix gets SO_LINGER
// {1, 0} first, so that its last close aborts the connection instead of waiting for unsent data to
// go, and a unix socket is emptied like any other untrusted one (CloseUntrusted). Returns the
// length received (with MSG_TRUNC in `flags`: the message's whole length) or -errno;
// kTruncatedMessage when the kernel could not hand over all the control data the message carried:
// a hostile message, counted in HostileMessagesSeen, never to be used as if whole. Every recvmsg of
// a socket that may carry descriptors is this one.
[[nodiscard]] ssize_t ReceiveMessage(int fd, msghdr& message, int flags);
// Messages ReceiveMessage found truncated, since the process started.
std::size_t HostileMessagesSeen();

// Room for the descriptors one message may carry, taken from what the closers may hold at once
// (kMaxHeldByClosers) before a recvmsg on a socket other accounts reach, and given back when this
// goes (by then ReceiveMessage has handed over what came). Without room nothing is to
// be received now: the descriptors stay in the kernel's queue instead of filling our table.
class TPassedRoom {
 public:
  explicit TPassedRoom(std::size_t count = kMaxPassedPerMessage);
  ~TPassedRoom();
  TPassedRoom(const TPassedRoom&) = delete;
  TPassedRoom& operator=(const TPassedRoom&) = delete;
  explicit operator bool() const { return count_ != 0; }

 private:
  std::size_t count_;  // taken; 0 when there was no room
};
// What the closers hold at most, received descriptors and sockets to close together, as far as
// TPassedRoom bounds it (the per-user pipe pauses accepting on its own bound, kMaxPendingCloses).
inline constexpr std::size_t kMaxHeldByClosers = 512;

}  // namespace zrv::os
