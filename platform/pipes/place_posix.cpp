// Linux: a client's check of a pipe's place before it opens the pipe (pipes_internal.h). The
// RunAs server's pipes are path sockets in $ZRV_RUNAS_DIR (platform/os/places_posix.h): the
// client connects only when that directory, and every parent of it, can be written by nobody but
// root and the server's account; a relative $ZRV_RUNAS_DIR is refused before anything is looked
// up. The user's own pipe needs no such check: it is looked for only in directories of the
// user's own (places_posix.h), and its server's uid is checked after connecting, as every
// server's is.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/os/places_posix.h"
#include "platform/pipes/pipes_internal.h"

namespace zrv::pipes_detail {

TFailure CheckPlace(const std::string& pipeName, TPipePlace place, const std::string& account) {
  if (place != TPipePlace::Server) return {};
  TFailure problem = os::ServerPipeDirProblem();
  if (problem.Failed()) return {TFailureKind::Refused, std::move(problem.detail)};
  const std::string dir = os::ServerPipeDir();
  const std::string path = dir + "/" + pipeName;
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    // No socket or no directory: nobody serves it (and no account lookup is made for that).
    if (errno == ENOENT || errno == ENOTDIR) return {TFailureKind::NoServer, ""};
    return {TFailureKind::Other, path + ": " + std::strerror(errno)};
  }
  if (!S_ISSOCK(info.st_mode)) return {TFailureKind::Refused, path + ": not a socket"};
  return os::DirectoryDistrust(dir, account);  // Refused, or None
}

}  // namespace zrv::pipes_detail

namespace zrv::pipes_detail {

TPipeAddress ServerAddress(const std::string& pipeName, TPipePlace place) {
  if (place == TPipePlace::Server) return {os::ServerPipePath(pipeName), ""};
  TResult<os::TUserSocketDir> user = os::UserPipeServerPlace(pipeName);
  if (!user) return {"", user.Failure().detail};
  return {std::move(user.Value().dir), std::move(user.Value().note)};
}

}  // namespace zrv::pipes_detail
