// Linux part of the sample notifier: READY=1 through sd_notify and an AF_UNIX SOCK_SEQPACKET
// connection to the per-user pipe where the agent serves it: the path the agent passed in
// ZRV_AGENT_PIPE, else by the agent's own rule (os::UserPipeClientPath: the private runtime
// directory, else the user's own directory under /tmp), never anywhere else and never at an
// abstract address; accepted only from a server running as our own user.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "orders/records.h"
#include "platform/os/fd_posix.h"
#include "platform/os/places_posix.h"
#include "platform/os/process.h"
#include "platform/os/socket_posix.h"
#include "tools/notifier/notifier.h"

namespace kestrone {

namespace {

class TSocketConnection : public TConnection {
 public:
  explicit TSocketConnection(zrv::os::TFd socket) : socket_(std::move(socket)) {}

  bool Send(const void* data, std::size_t size) override {
    const ssize_t sent = zrv::os::Send(socket_.Get(), data, size, MSG_NOSIGNAL);
    return sent == static_cast<ssize_t>(size);
  }

  bool Receive(std::vector<std::uint8_t>& message, bool& cut) override {
    message.assign(zrv::kOrderBufferSize, 0);
    const ssize_t received =
        zrv::os::Recv(socket_.Get(), message.data(), message.size(), MSG_TRUNC);
    if (received <= 0) return false;  // an end, or a zero-length message no server sends
    cut = static_cast<std::size_t>(received) > message.size();
    message.resize(cut ? message.size() : static_cast<std::size_t>(received));
    return true;
  }

  bool WaitReadable(std::uint32_t ms) override {
    pollfd entry{socket_.Get(), POLLIN, 0};
    return zrv::os::Poll(&entry, 1, static_cast<int>(ms)) != 0;
  }

 private:
  zrv::os::TFd socket_;
};

}  // namespace

int RunReady(const std::function<int()>& work) {
  sd_notify(0, "READY=1");
  return work();
}

void Crash() { std::abort(); }

std::unique_ptr<TConnection> Connect(const std::string& name, std::string& error, bool& retry) {
  retry = false;
  const char* passed = std::getenv(zrv::os::kUserPipeVariable);
  const std::string path =
      passed != nullptr && *passed != '\0' ? passed : zrv::os::UserPipeClientPath(name);
  if (path.empty()) {
    error = "no directory of this user's holds the pipe";
    return nullptr;
  }
  sockaddr_un address;
  const socklen_t length = zrv::os::PathAddress(path, address);
  if (length == 0) {
    error = "name too long";
    return nullptr;
  }
  zrv::os::TFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!socket) {
    error = std::strerror(errno);
    return nullptr;
  }
  zrv::os::RefusePassedDescriptors(socket.Get());  // nothing another account sends can hold us
  if (connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    error = std::strerror(errno);
    retry = errno == ECONNREFUSED || errno == EAGAIN || errno == ENOENT;
    return nullptr;
  }
  ucred peer{};
  socklen_t peerLength = sizeof peer;
  if (getsockopt(socket.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 ||
      peer.uid != geteuid()) {
    error = "the server runs as another user";
    zrv::os::CloseUntrusted(socket.Release());
    return nullptr;
  }
  return std::make_unique<TSocketConnection>(std::move(socket));
}

}  // namespace kestrone
