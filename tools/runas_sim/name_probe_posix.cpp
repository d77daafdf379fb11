#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os/fd_posix.h"
#include "tools/runas_sim/name_probe.h"

namespace runas_sim {

TNameState ProbePipeName(const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof address.sun_path) return TNameState::Unknown;
  std::memcpy(address.sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
  zrv::os::TFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!socket) return TNameState::Unknown;
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    return TNameState::Free;  // the name is released when the socket closes, here
  }
  return errno == EADDRINUSE ? TNameState::Taken : TNameState::Unknown;
}

}  // namespace runas_sim
