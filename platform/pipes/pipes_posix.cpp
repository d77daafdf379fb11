// Linux backend of the pipe components: a pipe named N is an AF_UNIX SOCK_SEQPACKET socket whose
// address depends on its place (TPipePlace, platform/os/places_posix.h): the RunAs server's pipes
// are the path sockets "$ZRV_RUNAS_DIR/N" (default /run/zrv/N), in a directory only the server's
// account can write, which a client checks before it connects (place_posix.cpp); the user's own
// pipe is N in a directory no other account can enter (os::UserSocketDir: the private runtime
// directory, else the user's own 0700 directory under /tmp). No abstract name is used: any
// account could take it first or reach it.
// A server of a path socket holds its lock (os::LockServing) for as long as it serves, replaces a
// socket file a dead server left behind, and removes its own when it stops. Every descriptor is
// close-on-exec.
//
// Largest message. A SEQPACKET message must fit the sender's send buffer less 32 bytes, and the
// kernel must find one allocation for it. Every socket here asks for the largest send buffer the
// system allows (SO_SNDBUF is capped at net.core.wmem_max and then doubled by the kernel), so the
// largest message is 2 x wmem_max - 32 bytes: 425952 bytes with the stock wmem_max of 212992.
// Past about 4 MiB the allocation fails whatever the buffer: with wmem_max = 4194304 (send buffer
// 8 MiB) the largest message measured on Linux 6.18 is 4263616 bytes. A larger message fails for
// its sender alone (EMSGSIZE or ENOBUFS): a peer that sends one gets the error and the connection
// stays up; a block of ours that is too large is dropped and the blocks after it still go out.
// ENOBUFS and ENOMEM also mean a passing shortage: the send is tried again (send_retry.h).
//
// Peer checks: SO_PEERCRED. A client accepts a server only when the server's uid is the uid of
// the configured account (this file says who the server is; the check itself is made in the
// shared half, ConnectClient in client.cpp). A server admits whom its TPipeAdmission names: with
// OwnAccount only clients of its own effective uid, the others closed at once, before anything is
// read; with AnyAccount every client (TLink::PeerAccount says whose it is).
//
// Failures say why (TFailure): the errno of the call that failed becomes one of the reasons
// and the system's text (FailureOf).
//
// Passed descriptors. Any account can connect to the RunAs server's pipes (runas_sim's, which admit
// every account) and queue messages that carry descriptors (SCM_RIGHTS); closing such a connection
// unread drops the last reference to them in the closing thread, and the last close of a TCP socket
// with a long SO_LINGER blocks that thread. So every socket here asks the kernel to refuse passed
// descriptors (SO_PASSRIGHTS 0, Linux 6.16; a listening socket's setting holds for the connections
// it accepts), and where the kernel has no such option every connection not known to be trusted is
// closed on a closer thread (os::CloseUntrusted, which empties it first), never on a thread
// anything waits for; every recvmsg has room for all the descriptors a message can carry
// (os::TReceiveControl), so the kernel never drops one on a worker, and a message that came
// truncated all the same ends its connection (os::ReceiveMessage). A server admitting any account
// (only runas_sim's, for the RunAs server's pipes) hands the connections it admitted to the closers
// too when they end.
//
// An empty message and the end of the connection both read as 0 bytes; every socket has
// SO_PASSCRED set, so a real message always comes with a credentials record and the end never
// does.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/account_posix.h"
#include "platform/os/fd_posix.h"
#include "platform/os/places_posix.h"
#include "platform/os/socket_posix.h"
#include "platform/pipes/pipes_internal.h"
#include "platform/pipes/send_retry.h"

namespace zrv::pipes_detail {
namespace {

constexpr int kBacklog = 128;   // clients connected but not yet accepted
constexpr int kReadBurst = 64;  // messages read per wake-up, so writes get their turn
// Untrusted descriptors whose close has not run yet (refused connections, and what peers passed
// where the kernel lets descriptors through): while this many wait, accepting pauses, so refused
// connections cannot pile up behind closes that are held up.
constexpr std::size_t kMaxPendingCloses = 64;

using os::TFd;

using os::TWake;

std::optional<uid_t> PeerUid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials) {
    return std::nullopt;
  }
  return credentials.uid;
}

// The name of the account of the peer of `fd` (SO_PEERCRED), else "uid N"; "" when unknown.
std::string UidAccount(int fd) {
  const std::optional<uid_t> uid = PeerUid(fd);
  if (!uid) return "";
  std::string name = os::AccountName(*uid);
  return name.empty() ? "uid " + std::to_string(*uid) : name;
}

// Why a call failed with `error`, as a reason and the system's text.
TFailure FailureOf(int error) {
  switch (error) {
    case ECONNREFUSED:  // nobody listens on the name
    case ENOENT:
      return {TFailureKind::NoServer, std::strerror(error)};
    case EAGAIN:      // the server's backlog stayed full for as long as we could wait
    case EADDRINUSE:  // another process serves the name
      return {TFailureKind::Busy, std::strerror(error)};
    default:
      return os::SystemFailure(error);  // OutOfResources or Other
  }
}

// Readies a connected socket for its worker: nonblocking, a credentials record with every
// message, and the largest send buffer allowed.
bool PrepareConnected(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return false;
  int largest = INT_MAX;  // capped by the kernel; on failure the default buffer stays
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &largest, sizeof largest);
  return true;
}

class TSocketLink final : public TLink {
 public:
  // `untrusted`: the peer is of another account and the kernel lets descriptors through, so the
  // end is the closers' (os::CloseUntrusted), never closed on the worker.
  TSocketLink(TFd socket, TWake wake, bool untrusted = false)
      : socket_(std::move(socket)),
        wake_(std::move(wake)),
        number_(static_cast<std::uint32_t>(socket_.Get())),
        untrusted_(untrusted) {}

  std::uint32_t Number() const override { return number_; }
  std::string PeerAccount() const override { return UidAccount(socket_.Get()); }
  void Wake() override { wake_.Wake(); }

  // A sender's write, on its own thread: touches nothing of the worker's (pending_, retry_), so
  // a block that cannot go out at once is left to the worker whole, shortage and all. A SEQPACKET
  // send is whole or nothing, so nothing is ever in flight.
  TIoResult WriteNow(const TBytes& block, const TMutex& /*sendLock*/) override {
    if (TakeInjectedShortage()) return TIoResult::NotNow;
    if (os::Send(socket_.Get(), block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
      return TIoResult::Done;
    }
    if (errno == EMSGSIZE) return TIoResult::Dropped;
    return TIoResult::NotNow;  // full, a shortage, or a failure: the worker meets it itself
  }

  bool StartReading(const TWorkerRole& /*worker*/) override { return true; }

  TIoResult StartWrite(const TBytes& block, const TWorkerRole& /*worker*/) override {
    pending_ = &block;
    return Send();
  }
  TIoResult FinishWrite(const TWorkerRole& /*worker*/) override {
    return pending_ != nullptr ? Send() : TIoResult::Done;
  }

  TEvents Wait(bool writePending, bool readWanted, const TWorkerRole& /*worker*/) override {
    // After a shortage the send is tried again when its pause is over, not on POLLOUT. Not
    // reading and not waiting for room: the socket is left out, so a hang-up waits for the
    // reading.
    const bool retrying = writePending && retry_.Waiting();
    const bool wantRoom = writePending && !retrying;
    pollfd fds[2] = {
        {readWanted || wantRoom ? socket_.Get() : -1,
         static_cast<short>((readWanted ? POLLIN : 0) | (wantRoom ? POLLOUT : 0)), 0},
        {wake_.Fd(), POLLIN, 0},
    };
    TEvents events;
    if (retrying && retry_.MsUntilDue() == 0) {
      events.writeDone = true;
      return events;
    }
    const int ready = os::Poll(fds, 2, retrying ? retry_.MsUntilDue() : -1);
    if (ready < 0) {
      broken_ = true;  // reported by the read that follows
      events.readable = true;
      return events;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      wake_.Drain();
      events.woken = true;
    }
    short revents = fds[0].revents;
    events.readable = (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    events.writeDone = writePending && ((revents & (POLLOUT | POLLHUP | POLLERR)) != 0 ||
                                        (retrying && retry_.MsUntilDue() == 0));
    return events;
  }

  bool ReadAvailable(const std::function<bool(TBytes&&)>& deliver,
                     const TWorkerRole& /*worker*/) override {
    if (broken_) return false;
    for (int i = 0; i < kReadBurst; ++i) {
      // The length of the next message first (MSG_TRUNC reports it whole), then the message.
      // Room for every descriptor a message can carry, so the kernel drops none on this thread.
      os::TReceiveControl control;
      iovec none{nullptr, 0};
      msghdr header = os::ReceiveHeader(none, control);
      const ssize_t length =
          os::ReceiveMessage(socket_.Get(), header, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
      if (length == -EAGAIN || length == -EWOULDBLOCK) return true;
      // A failure, or a message whose control data did not fit (hostile): the connection ends.
      if (length < 0) return false;
      if (length == 0 && header.msg_controllen == 0) return false;  // the peer has gone

      TBytes message(static_cast<std::size_t>(length));
      iovec into{message.data(), message.size()};
      header = os::ReceiveHeader(into, control);
      const ssize_t got = os::ReceiveMessage(socket_.Get(), header, MSG_DONTWAIT);
      if (got < 0) return false;
      // One reader only, so the message is the one measured; anything else is a broken socket.
      if (got != length || (header.msg_flags & MSG_TRUNC) != 0) return false;
      if (!message.empty() && !deliver(std::move(message))) return true;
    }
    return true;
  }

  bool Shutdown(const TWorkerRole& /*worker*/) override {
    os::CloseUntrusted(socket_, !untrusted_);
    pending_ = nullptr;
    retry_.Clear();
    return false;  // a SEQPACKET send is whole or nothing: none is ever left half-way
  }

 private:
  TIoResult Send() {
    const ssize_t sent = TakeInjectedShortage()
                             ? (errno = ENOBUFS, -1)
                             : os::Send(socket_.Get(), pending_->data(), pending_->size(),
                                        MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return Settle(TIoResult::Done);
    // The send buffer is full: POLLOUT tells when there is room again.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      retry_.Clear();
      return TIoResult::Pending;
    }
    if (errno == EMSGSIZE) return Settle(TIoResult::Dropped);
    // No buffer or memory for it now: tried again after a pause (send_retry.h).
    if (errno == ENOBUFS || errno == ENOMEM) {
      return retry_.Shortage(pending_->size()) ? TIoResult::Pending : Settle(TIoResult::Dropped);
    }
    return TIoResult::Failed;
  }

  // The pending message is finished with, one way or the other.
  TIoResult Settle(TIoResult result) {
    pending_ = nullptr;
    retry_.Clear();
    return result;
  }

  TFd socket_;
  TWake wake_;
  const std::uint32_t number_;
  const bool untrusted_;
  const TBytes* pending_ = nullptr;  // the message StartWrite left pending
  TSendRetry retry_;                 // set while pending_ waits out a shortage
  bool broken_ = false;
};

// The RunAs server's directory, made (0755) when it is missing; its parent must exist.
TFailure EnsureServerDir(const std::string& dir) {
  if (mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) return {};
  TFailure failure = FailureOf(errno);
  failure.detail = dir + ": " + failure.detail;
  return failure;
}

// Where a listener binds: the path of its socket, served under its lock.
TResult<std::string> PlaceToBind(const std::string& name, TPipePlace place) {
  if (place == TPipePlace::User) {
    TResult<os::TUserSocketDir> user = os::UserPipeServerPlace(name);
    if (!user) return user.Failure();
    return std::move(user.Value().dir);
  }
  if (name.find('/') != std::string::npos) {
    return TFailure{TFailureKind::Other, "'/' in a pipe name"};
  }
  if (TFailure problem = os::ServerPipeDirProblem(); problem.Failed()) return problem;
  const std::string dir = os::ServerPipeDir();
  if (TFailure failure = EnsureServerDir(dir); failure.Failed()) return failure;
  return dir + "/" + name;
}

// " of <account>" for the owner of the socket file `path` (the account of the server that made it),
// "" when it cannot be told.
std::string Owner(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return "";
  std::string name = os::AccountName(info.st_uid);
  return " of " + (name.empty() ? "uid " + std::to_string(info.st_uid) : name);
}

class TSocketListener final : public TListener {
 public:
  TSocketListener(std::string name, TPipePlace place, TPipeAdmission admission)
      : name_(std::move(name)), place_(place), admission_(admission) {}
  // Connections not yet accepted may come from any account: their end is the closers'.
  ~TSocketListener() override { StopServing(); }

  void Wake() override { wake_.Wake(); }

  TFailure Listen(const TWorkerRole& /*listener*/) override {
    if (!wake_.Valid()) wake_ = TWake();
    if (!wake_.Valid()) return FailureOf(errno);
    if (socket_.Valid()) return {};
    const TResult<std::string> bindPlace = PlaceToBind(name_, place_);
    if (!bindPlace) return bindPlace.Failure();
    const std::string& path = bindPlace.Value();
    sockaddr_un address;
    const socklen_t length = os::PathAddress(path, address);
    // A path too long for an address is never served (never cut short: it could be another's).
    if (length == 0) {
      return {TFailureKind::NameTooLong, path + ": longer than " +
                                             std::to_string(sizeof address.sun_path - 1) +
                                             " bytes, too long for an address"};
    }
    TFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.Valid()) return FailureOf(errno);
    refusesPassed_ = os::RefusePassedDescriptors(socket.Get());  // and its connections'
    return BindPath(std::move(socket), path, address, length);
  }

  TAccepted Accept(const TWorkerRole& /*listener*/) override {
    if (os::UntrustedClosesPending() >= kMaxPendingCloses) {
      // Pause: refused connections would pile up unclosed.
      return TFailure{TFailureKind::OutOfResources, "untrusted closes pending"};
    }
    pollfd fds[2] = {{socket_.Get(), POLLIN, 0}, {wake_.Fd(), POLLIN, 0}};
    if (os::Poll(fds, 2, -1) < 0) return Failure(os::SystemFailure(errno));
    if ((fds[1].revents & POLLIN) != 0) wake_.Drain();
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) {
      return Failure({TFailureKind::Other, "the listening socket failed"});
    }
    if ((fds[0].revents & POLLIN) == 0) return NoLink();

    TFd client(accept4(socket_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client.Valid()) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        return NoLink();
      }
      return os::SystemFailure(errno);  // out of descriptors or memory: pause, keep the socket
    }
    // Admission OwnAccount: only processes of our own account; others are closed at once, unread.
    const std::optional<uid_t> uid = PeerUid(client.Get());
    if (!uid || (admission_ == TPipeAdmission::OwnAccount && *uid != geteuid())) {
      os::CloseUntrusted(client, refusesPassed_);
      return NoLink();
    }
    // Admission AnyAccount: a client of another account is admitted, and its end is closed as
    // an untrusted one's whenever it ends.
    const bool untrusted = *uid != geteuid() && !refusesPassed_;
    TWake wake;
    if (!wake.Valid() || !PrepareConnected(client.Get())) {
      os::CloseUntrusted(client, !untrusted);
      return NoLink();
    }
    return TAccepted(std::make_unique<TSocketLink>(std::move(client), std::move(wake), untrusted));
  }

  void Sleep(std::uint32_t ms, const TWorkerRole& /*listener*/) override {
    if (!wake_.Valid()) {
      usleep(static_cast<useconds_t>(std::min<std::uint32_t>(ms, 100)) * 1000);
      return;
    }
    pollfd fd{wake_.Fd(), POLLIN, 0};
    int timeout = ms == kForever ? -1 : static_cast<int>(std::min<std::uint32_t>(ms, INT_MAX));
    if (os::Poll(&fd, 1, timeout) > 0) wake_.Drain();
  }

 private:
  TAccepted Failure(TFailure failure) {
    StopServing();  // Listen creates it anew
    return failure;
  }

  // Under the socket's lock: Busy while a live server holds it; a socket file left by a dead one
  // is replaced. The file lets every account connect when the server admits any (the directory
  // decides who may reach it otherwise).
  TFailure BindPath(TFd socket, const std::string& path, const sockaddr_un& address,
                    socklen_t length) {
    TResult<TFd> locked = os::LockServing(path);
    if (!locked) {
      if (locked.Failure().kind == TFailureKind::Busy) {
        return {TFailureKind::Busy, path + " is served by another process" + Owner(path)};
      }
      TFailure failure = locked.Failure();
      failure.detail = path + ".lock: " + failure.detail;
      return failure;
    }
    TFd lock = std::move(locked).Value();
    const mode_t mode = admission_ == TPipeAdmission::AnyAccount ? 0666 : 0600;
    if ((unlink(path.c_str()) != 0 && errno != ENOENT) ||
        bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      return FailureOf(errno);
    }
    if (chmod(path.c_str(), mode) != 0 || listen(socket.Get(), kBacklog) != 0) {
      TFailure failure = FailureOf(errno);
      unlink(path.c_str());
      return failure;
    }
    socket_ = std::move(socket);
    lock_ = std::move(lock);
    path_ = path;
    return {};
  }

  // Removes the socket file (so nobody connects to a socket that is not served), closes the
  // socket, then lets go of the lock.
  void StopServing() {
    if (!path_.empty()) unlink(path_.c_str());
    path_.clear();
    os::CloseUntrustedListener(socket_, refusesPassed_);
    lock_.Reset();
  }

  const std::string name_;
  const TPipePlace place_;
  const TPipeAdmission admission_;
  TFd socket_;
  TFd lock_;          // held while socket_ is bound to path_
  std::string path_;  // the socket file socket_ is bound to; empty: none
  TWake wake_;
  bool refusesPassed_ = false;  // socket_ (and what it accepts) refuses passed descriptors
};

// A connected client socket whose server is not trusted yet. A refused one may carry descriptors
// the server queued: its end is the closer's (os::CloseUntrusted).
class TOpenedSocket final : public TOpenedPipe {
 public:
  TOpenedSocket(TFd socket, bool refusesPassed)
      : socket_(std::move(socket)), refusesPassed_(refusesPassed) {}
  ~TOpenedSocket() override { os::CloseUntrusted(socket_, refusesPassed_); }

  bool ServedBy(const std::string& account) override {
    const std::optional<uid_t> expected = os::AccountUid(account);
    return expected && PeerUid(socket_.Get()) == expected;
  }

  std::string ServerAccount() override { return UidAccount(socket_.Get()); }

  TResult<std::unique_ptr<TLink>> MakeLink() override {
    TWake wake;
    if (!wake.Valid() || !PrepareConnected(socket_.Get())) return FailureOf(errno);
    return std::unique_ptr<TLink>(
        std::make_unique<TSocketLink>(std::move(socket_), std::move(wake)));
  }

 private:
  TFd socket_;
  const bool refusesPassed_;
};

}  // namespace

std::unique_ptr<TListener> MakeListener(const std::string& pipeName, TPipePlace place,
                                        TPipeAdmission admission) {
  return std::make_unique<TSocketListener>(pipeName, place, admission);
}

namespace {

// The path a client connects to for pipe `pipeName` at `place`; "" when there is none.
std::string ClientPath(const std::string& pipeName, TPipePlace place) {
  return place == TPipePlace::Server ? os::ServerPipePath(pipeName)
                                     : os::UserPipeClientPath(pipeName);
}

}  // namespace

TResult<std::unique_ptr<TOpenedPipe>> OpenClient(const std::string& pipeName, TPipePlace place,
                                                 std::uint32_t waitMs) {
  const std::string path = ClientPath(pipeName, place);
  if (path.empty()) return TFailure{TFailureKind::NoServer, "no directory of this user's holds it"};
  sockaddr_un address;
  const socklen_t length = os::PathAddress(path, address);
  if (length == 0) return TFailure{TFailureKind::NameTooLong, path};
  // A blocking connect waits for room in a full backlog for SO_SNDTIMEO; with no time to wait
  // a nonblocking one fails at once. No such name: ECONNREFUSED at once either way.
  TFd socket(
      ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (waitMs == 0 ? SOCK_NONBLOCK : 0), 0));
  if (!socket.Valid()) return FailureOf(errno);
  // Before the server can send anything.
  const bool refusesPassed = os::RefusePassedDescriptors(socket.Get());
  if (waitMs > 0) {
    timeval timeout{static_cast<time_t>(waitMs / 1000),
                    static_cast<suseconds_t>((waitMs % 1000) * 1000)};
    if (setsockopt(socket.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
      return FailureOf(errno);
    }
  }
  if (connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return FailureOf(errno);
  }
  return std::unique_ptr<TOpenedPipe>(
      std::make_unique<TOpenedSocket>(std::move(socket), refusesPassed));
}

std::string ComputerName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace zrv::pipes_detail
