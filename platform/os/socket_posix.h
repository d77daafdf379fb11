// Local socket addresses, built by every program here (agent, notifier, simulator, tests,
// benchmarks) through this one place: path sockets (a file in a directory, reachable by whom the
// directory and the file let in) and abstract names "\0" + N (no file, machine-wide within the
// network namespace, reachable by every account, gone with the last holder). Which address a
// pipe has is decided in places_posix.h: every pipe and readiness socket of ours is a path socket.
// Abstract names remain for the service manager's NOTIFY_SOCKET, which we only send to, and for
// tests that take the names an older agent used.
#pragma once

#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string_view>

namespace zrv::os {

// Largest name that fits an abstract address (sun_path less its leading zero byte).
inline constexpr std::size_t kMaxAbstractName = sizeof(sockaddr_un::sun_path) - 1;

// Fills `address` with the abstract address of `name` and returns its length for bind/connect,
// or 0 when the name does not fit (it is never cut short: a shortened name could be another's).
inline socklen_t AbstractAddress(std::string_view name, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (name.size() > kMaxAbstractName) return 0;
  std::memcpy(address.sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// Fills `address` with the file-system address `path`; 0 when it does not fit with its
// terminator.
inline socklen_t PathAddress(std::string_view path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return 0;
  std::memcpy(address.sun_path, path.data(), path.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

// The address of a readiness socket as NOTIFY_SOCKET names it: "/path" (file system) or "@name"
// (abstract); 0 for anything else or what does not fit.
inline socklen_t NotifySocketAddress(std::string_view name, sockaddr_un& address) {
  if (name.size() >= 2 && name[0] == '@') return AbstractAddress(name.substr(1), address);
  if (!name.empty() && name[0] == '/') return PathAddress(name, address);
  std::memset(&address, 0, sizeof address);
  return 0;
}

}  // namespace zrv::os
