#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os/fd_posix.h"
#include "platform/os/socket_posix.h"
#include "tools/runas_sim/name_probe.h"

namespace runas_sim {

TNameState ProbePipeName(const std::string& name) {
  sockaddr_un address;
  const socklen_t length = zrv::os::AbstractAddress(name, address);
  if (length == 0) return TNameState::Unknown;
  zrv::os::TFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!socket) return TNameState::Unknown;
  if (bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    return TNameState::Free;  // the name is released when the socket closes, here
  }
  return errno == EADDRINUSE ? TNameState::Taken : TNameState::Unknown;
}

}  // namespace runas_sim
