// Linux: the RunAs server's pipes are path sockets in $ZRV_RUNAS_DIR, each served under its lock
// (platform/os/places_posix.h). The name is taken while a live server holds that lock, or while a
// server that does not take it (another program's) accepts connections on the socket file; a
// file nobody serves is free (the simulator replaces it).
#include <sys/socket.h>
#include <sys/un.h>

#include "platform/os/fd_posix.h"
#include "platform/os/places_posix.h"
#include "platform/os/socket_posix.h"
#include "tools/runas_sim/name_probe.h"

namespace runas_sim {
namespace {

// Whether something listens on the socket file `path` (the connection made is closed at once).
bool Listening(const std::string& path) {
  sockaddr_un address;
  const socklen_t length = zrv::os::PathAddress(path, address);
  const zrv::os::TFd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe || length == 0) return false;
  zrv::os::RefusePassedDescriptors(probe.Get());
  return connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), length) == 0;
}

}  // namespace

std::string PlaceProblem() { return zrv::os::ServerPipeDirProblem().detail; }

TNameState ProbePipeName(const std::string& name) {
  const std::string path = zrv::os::ServerPipePath(name);
  return zrv::os::ServingLockHeld(path) || Listening(path) ? TNameState::Taken : TNameState::Free;
}

}  // namespace runas_sim
