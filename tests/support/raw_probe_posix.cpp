// Linux probes of a pipe name that use nothing but the system (the idle floor links them alone).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "platform/os/fd_posix.h"
#include "platform/os/places_posix.h"
#include "platform/os/socket_posix.h"
#include "tests/support/raw_peer.h"

namespace zrv::test {
namespace {

// The path socket a client of `name` at `place` connects to; "" when there is none.
std::string ClientPath(const std::string& name, TPipePlace place) {
  return place == TPipePlace::Server ? os::ServerPipePath(name) : os::UserPipeClientPath(name);
}

}  // namespace

bool RawConnectOnce(const std::string& name, TPipePlace place) {
  const std::string path = ClientPath(name, place);
  sockaddr_un address;
  const socklen_t length = os::PathAddress(path, address);
  const os::TFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  return fd && connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), length) == 0;
}

bool PipeExists(const std::string& name, TPipePlace place) {
  const std::string path = ClientPath(name, place);
  std::ifstream table("/proc/net/unix");
  if (path.empty()) return false;
  const std::string suffix = " " + path;
  std::string line;
  while (std::getline(table, line)) {
    if (line.size() >= suffix.size() &&
        line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace zrv::test
