// Linux tests of hostile peers: a socket whose last close blocks, the kind an attacker passes to
// a victim so that the victim's close of it hangs.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/os/fd_posix.h"

namespace zrv::test {

// A TCP socket whose last close blocks until `peer` goes: connected on loopback to `peer`, which
// never accepts and whose receive buffer is full, with unsent data and SO_LINGER {1, 3600}.
// -1 (and `peer` -1, nothing left open) on failure (no loopback, for instance in a network
// namespace with lo down).
inline int LingeringSocket(int& peer) {
  os::TFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  peer = -1;
  const int small = 4096;
  setsockopt(listener.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener.Get(), 1) != 0 ||
      getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  os::TFd connected(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  setsockopt(connected.Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  if (connect(connected.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return -1;
  peer = listener.Release();
  const int s = connected.Release();
  fcntl(s, F_SETFL, O_NONBLOCK);
  char data[4096] = {};
  while (send(s, data, sizeof data, MSG_NOSIGNAL) > 0) {
  }
  const linger hold{1, 3600};
  setsockopt(s, SOL_SOCKET, SO_LINGER, &hold, sizeof hold);
  return s;
}

}  // namespace zrv::test
