// Linux raw pipes: AF_UNIX SOCK_SEQPACKET sockets in the abstract namespace.
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "bench/raw_pipe.h"
#include "platform/os/socket_posix.h"

namespace zrv::bench {

namespace {

// Returns a connected descriptor that the caller must close, or -1. A socket whose connect failed
// is closed here, so repeated attempts do not pile up descriptors.
int ConnectOnce(const std::string& name) {
  sockaddr_un address;
  const socklen_t length = os::AbstractAddress(name, address);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) return fd;
  close(fd);
  return -1;
}

}  // namespace

TRawEnd::~TRawEnd() { close(static_cast<int>(handle_)); }

bool TRawEnd::Send(const void* data, std::size_t size) {
  ssize_t sent;
  do {
    // Without MSG_NOSIGNAL, sending to a peer that has gone would raise SIGPIPE and by default end
    // the process; this way it is an ordinary false.
    sent = send(static_cast<int>(handle_), data, size, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(size);
}

// The buffer is not grown here: a packet longer than it is cut to fit and the rest dropped, so the
// caller sizes it beforehand. A closed peer and an empty packet both read as 0 and give -1.
long TRawEnd::Receive(std::vector<std::uint8_t>& buffer) {
  ssize_t got;
  do {
    got = recv(static_cast<int>(handle_), buffer.data(), buffer.size(), 0);
  } while (got < 0 && errno == EINTR);
  return got > 0 ? static_cast<long>(got) : -1;
}

std::unique_ptr<TRawEnd> RawConnect(const std::string& name, int attempts) {
  for (int i = 0; i < attempts; ++i) {
    const int fd = ConnectOnce(name);
    if (fd >= 0) return std::make_unique<TRawEnd>(fd);
    usleep(1000);
  }
  return nullptr;
}

bool RawConnectOnce(const std::string& name) {
  const int fd = ConnectOnce(name);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool PipeExists(const std::string& name) {
  std::ifstream table("/proc/net/unix");
  // The name ends its line in the table, and the kernel shows an abstract one with a leading @.
  // The space keeps "pipe" from matching "@mypipe".
  const std::string suffix = " @" + name;
  std::string line;
  while (std::getline(table, line)) {
    if (line.size() >= suffix.size() &&
        line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

TRawListener::TRawListener(const std::string& name)
    : handle_(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)) {
  sockaddr_un address;
  const socklen_t length = os::AbstractAddress(name, address);
  if (bind(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(static_cast<int>(handle_), 8) != 0) {
    // A failed socket call ends up here too, since bind rejects -1. The -1 left in handle_ is what
    // Accept and the destructor test.
    close(static_cast<int>(handle_));
    handle_ = -1;
  }
}

TRawListener::~TRawListener() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

std::unique_ptr<TRawEnd> TRawListener::Accept() {
  if (handle_ < 0) return nullptr;
  const int fd = accept4(static_cast<int>(handle_), nullptr, nullptr, SOCK_CLOEXEC);
  return fd >= 0 ? std::make_unique<TRawEnd>(fd) : nullptr;
}

}  // namespace zrv::bench
