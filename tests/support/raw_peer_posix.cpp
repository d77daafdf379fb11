// Raw peers on Linux: plain AF_UNIX SOCK_SEQPACKET sockets at the address our components use for
// the pipe's place (platform/os/places_posix.h): a path socket, served under its lock as our
// server serves it.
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
#include <cstring>
#include <utility>

#include "platform/app/app.h"
#include "platform/os/fd_posix.h"
#include "platform/os/places_posix.h"
#include "platform/os/socket_posix.h"
#include "tests/support/raw_peer.h"

namespace zrv::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSliceMs = 2;

using os::TFd;

// Blocking (the calls that must not block say so with MSG_DONTWAIT), the largest send buffer,
// and credentials with each message (so that an empty message reads differently from the end of
// the connection).
void Prepare(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  int largest = INT_MAX;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &largest, sizeof largest);
}

// Waits for `events` on `fd` for one slice, after running the main thread's messages.
void PumpAndPoll(int fd, short events) {
  Application().ProcessMessages();
  pollfd p{fd, events, 0};
  poll(&p, 1, kSliceMs);
}

enum class TRead { Message, Nothing, Closed };

TRead ReadOne(int fd, TMessage& out) {
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(ucred))];
  iovec none{nullptr, 0};
  msghdr header{};
  header.msg_iov = &none;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ssize_t length = recvmsg(fd, &header, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  if (length < 0) return errno == EAGAIN || errno == EINTR ? TRead::Nothing : TRead::Closed;
  if (length == 0 && header.msg_controllen == 0) return TRead::Closed;
  out.assign(static_cast<std::size_t>(length), 0);
  ssize_t got = recv(fd, out.data(), out.size(), MSG_DONTWAIT);
  return got == length ? TRead::Message : TRead::Closed;
}

class TSocketEnd final : public TRawEnd {
 public:
  explicit TSocketEnd(int fd) : fd_(fd) { Prepare(fd); }

  bool Send(const TMessage& message) override {
    auto deadline = Clock::now() + kWaitLimit;
    for (;;) {
      if (os::Send(fd_.Get(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
        return true;
      }
      if (errno != EAGAIN) return false;
      if (Clock::now() >= deadline) return false;
      PumpAndPoll(fd_.Get(), POLLOUT);
    }
  }

  std::optional<TMessage> Receive(std::chrono::milliseconds limit) override {
    auto deadline = Clock::now() + limit;
    for (;;) {
      TMessage message;
      TRead result = ReadOne(fd_.Get(), message);
      if (result == TRead::Message) return message;
      if (result == TRead::Closed || Clock::now() >= deadline) return std::nullopt;
      PumpAndPoll(fd_.Get(), POLLIN);
    }
  }

  bool WaitClosed(std::chrono::milliseconds limit) override {
    auto deadline = Clock::now() + limit;
    for (;;) {
      TMessage message;
      TRead result = ReadOne(fd_.Get(), message);
      if (result == TRead::Closed) return true;
      if (result == TRead::Message) continue;
      if (Clock::now() >= deadline) return false;
      PumpAndPoll(fd_.Get(), POLLIN);
    }
  }

  bool SendBlocking(const void* data, std::size_t size) override {
    const ssize_t sent = os::Send(fd_.Get(), data, size, MSG_NOSIGNAL);
    return sent == static_cast<ssize_t>(size);
  }

  long ReceiveBlocking(std::vector<std::uint8_t>& buffer) override {
    const ssize_t got = os::Recv(fd_.Get(), buffer.data(), buffer.size(), 0);
    return got > 0 ? static_cast<long>(got) : -1;
  }

 private:
  TFd fd_;
};

// A listening socket at a pipe's address. A path socket is held as our server holds it: under its
// lock, removed before the lock goes.
class TBoundSocket {
 public:
  TBoundSocket() = default;
  TBoundSocket(TFd fd, TFd lock, std::string path)
      : fd_(std::move(fd)), lock_(std::move(lock)), path_(std::move(path)) {}
  TBoundSocket(TBoundSocket&& other) noexcept
      : fd_(std::move(other.fd_)),
        lock_(std::move(other.lock_)),
        path_(std::exchange(other.path_, std::string())) {}
  TBoundSocket& operator=(TBoundSocket&&) = delete;
  ~TBoundSocket() {
    if (!path_.empty()) unlink(path_.c_str());
    fd_.Reset();
  }
  int Get() const { return fd_.Get(); }
  bool Valid() const { return fd_.Valid(); }

 private:
  TFd fd_;
  TFd lock_;
  std::string path_;
};

// Where our server of `name` at `place` binds: a path (empty: nowhere to be had).
std::string ServerPath(const std::string& name, TPipePlace place) {
  return place == TPipePlace::Server ? os::ServerPipePath(name) : os::UserPipeServerPath(name);
}

// The address a client of `name` at `place` connects to; 0 when it does not fit.
socklen_t ClientAddress(const std::string& name, TPipePlace place, sockaddr_un& address) {
  if (place == TPipePlace::Server) return os::PathAddress(os::ServerPipePath(name), address);
  const std::string path = os::UserPipeClientPath(name);
  return os::PathAddress(path, address);
}

TBoundSocket BoundSocket(const std::string& name, int backlog, TPipePlace place) {
  TFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const std::string path = ServerPath(name, place);
  sockaddr_un address;
  socklen_t length = os::PathAddress(path, address);
  TFd lock;
  if (path.empty()) return {};
  if (place == TPipePlace::Server) mkdir(os::ServerPipeDir().c_str(), 0755);
  TResult<TFd> locked = os::LockServing(path);
  if (!locked) return {};
  lock = std::move(locked).Value();
  unlink(path.c_str());  // a dead server's
  if (!fd || length == 0 || bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    return {};
  }
  TBoundSocket bound(std::move(fd), std::move(lock), path);
  // Every account may reach the RunAs server's pipes, as it may reach the real server's.
  if (place == TPipePlace::Server) chmod(path.c_str(), 0666);
  if (listen(bound.Get(), backlog) != 0) return {};
  return bound;
}

class TSocketServer final : public TRawServer {
 public:
  explicit TSocketServer(TBoundSocket fd) : fd_(std::move(fd)) {}

  std::unique_ptr<TRawEnd> Accept(std::chrono::milliseconds limit) override {
    auto deadline = Clock::now() + limit;
    for (;;) {
      int client = accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) return std::make_unique<TSocketEnd>(client);
      if (Clock::now() >= deadline) return nullptr;
      PumpAndPoll(fd_.Get(), POLLIN);
    }
  }

  // The listening socket is nonblocking: wait for a client, then take it.
  std::unique_ptr<TRawEnd> AcceptBlocking() override {
    for (;;) {
      int client = accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) return std::make_unique<TSocketEnd>(client);
      if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) return nullptr;
      pollfd p{fd_.Get(), POLLIN, 0};
      poll(&p, 1, -1);
    }
  }

 private:
  TBoundSocket fd_;
};

class TSocketHolder final : public TNameHolder {
 public:
  explicit TSocketHolder(TBoundSocket fd) : fd_(std::move(fd)) {}

 private:
  TBoundSocket fd_;
};

// Backlog 0 takes one pending connection; every further connect must wait for room.
class TSocketBusyServer final : public TBusyServer {
 public:
  explicit TSocketBusyServer(const std::string& name)
      : listener_(BoundSocket(name, 0, TPipePlace::User)) {
    sockaddr_un address;
    socklen_t length = ClientAddress(name, TPipePlace::User, address);
    for (int i = 0; i < 8; ++i) {
      int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        close(fd);
        break;
      }
      fillers_.push_back(std::make_unique<TFd>(fd));
    }
  }

  void Free() override {
    int pending = accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (pending >= 0) close(pending);
  }

 private:
  TBoundSocket listener_;
  std::vector<std::unique_ptr<TFd>> fillers_;
};

// The largest message a socket with the largest send buffer takes, found by trying.
std::size_t MeasureLargest() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  TFd a(pair[0]);
  TFd b(pair[1]);
  int largest = INT_MAX;
  setsockopt(a.Get(), SOL_SOCKET, SO_SNDBUF, &largest, sizeof largest);
  std::size_t low = 1;
  std::size_t high = 64u << 20;
  TMessage buffer(high);
  while (low < high) {
    std::size_t middle = (low + high + 1) / 2;
    if (send(a.Get(), buffer.data(), middle, MSG_DONTWAIT) == static_cast<ssize_t>(middle)) {
      recv(b.Get(), buffer.data(), buffer.size(), MSG_TRUNC);
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  return low;
}

}  // namespace

std::unique_ptr<TRawServer> TRawServer::Create(const std::string& name, TPipePlace place) {
  TBoundSocket bound = BoundSocket(name, 128, place);
  return bound.Valid() ? std::make_unique<TSocketServer>(std::move(bound)) : nullptr;
}

namespace {

// One nonblocking attempt: a server without a free place fails at once instead of making the
// caller wait in connect.
std::unique_ptr<TRawEnd> ConnectNow(const std::string& name, TPipePlace place) {
  sockaddr_un address;
  socklen_t length = ClientAddress(name, place, address);
  TFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd || connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return nullptr;
  return std::make_unique<TSocketEnd>(fd.Release());
}

}  // namespace

// The same sockets serve both ways on Linux.
std::unique_ptr<TRawServer> TRawServer::CreateBlocking(const std::string& name) {
  return Create(name, TPipePlace::User);
}

std::unique_ptr<TRawEnd> RawConnect(const std::string& name, std::chrono::milliseconds limit,
                                    TPipePlace place) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (auto end = ConnectNow(name, place)) return end;
    if (Clock::now() >= deadline) return nullptr;
    Application().ProcessMessages();
    Application().WaitForRequest(std::chrono::milliseconds(kSliceMs));
  }
}

std::unique_ptr<TRawEnd> RawConnectBlocking(const std::string& name,
                                            std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (auto end = ConnectNow(name, TPipePlace::User)) return end;
    if (Clock::now() >= deadline) return nullptr;
    usleep(1000);
  }
}

std::unique_ptr<TNameHolder> TNameHolder::Create(const std::string& name) {
  TBoundSocket bound = BoundSocket(name, 1, TPipePlace::User);
  return bound.Valid() ? std::make_unique<TSocketHolder>(std::move(bound)) : nullptr;
}

std::unique_ptr<TBusyServer> TBusyServer::Create(const std::string& name) {
  return std::make_unique<TSocketBusyServer>(name);
}

std::size_t LargeMessageSize() {
  static const std::size_t size = MeasureLargest();
  return size;
}

std::optional<std::size_t> OversizeMessageSize() { return LargeMessageSize() + 1; }

std::string OtherAccount() { return geteuid() == 0 ? "nobody" : "root"; }

}  // namespace zrv::test
