// Linux backend: user name, own directory, instance guard, appending to files.
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/os/fd_posix.h"
#include "platform/os/os.h"
#include "platform/os/os_internal.h"

namespace zrv::os {

namespace {

// The same rule as a 256-byte name buffer: the name and its terminator must fit.
constexpr std::size_t kUserNameBuffer = 256;

// The value /proc/self/sessionid holds when the process belongs to no audit session.
constexpr const char* kNoAuditSession = "4294967295";

std::string SessionKey() {
  const char* xdg = std::getenv("XDG_SESSION_ID");
  if (xdg != nullptr && *xdg != '\0') return xdg;
  std::ifstream file("/proc/self/sessionid");
  std::string audit;
  if (file >> audit && !audit.empty() && audit != kNoAuditSession) return audit;
  return std::to_string(getsid(0));
}

class TPosixInstanceGuard : public TInstanceGuard {
 public:
  explicit TPosixInstanceGuard(TFd socket) : socket_(std::move(socket)) {}

 private:
  TFd socket_;  // bound to the guard's address while it lives; empty for a guard holding nothing
};

}  // namespace

const char* internal::DefaultRunAsAccount() { return "root"; }

std::string UserName() {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  while ((rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0 || found == nullptr || found->pw_name == nullptr) return "";
  std::string name = found->pw_name;
  if (name.size() >= kUserNameBuffer) return "";
  return name;
}

std::string ExeDirectory() {
  std::vector<char> buffer(4096);
  for (;;) {
    ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return "";
    if (static_cast<std::size_t>(length) < buffer.size()) {
      std::string path(buffer.data(), static_cast<std::size_t>(length));
      return path.substr(0, path.rfind('/') + 1);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::unique_ptr<TInstanceGuard> TInstanceGuard::Create(const std::string& name,
                                                       bool& alreadyExists) {
  alreadyExists = false;
  const std::string path = std::string(1, '\0') + name + "/" + SessionKey();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() > sizeof address.sun_path) return std::make_unique<TPosixInstanceGuard>(TFd());
  std::memcpy(address.sun_path, path.data(), path.size());

  TFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::make_unique<TPosixInstanceGuard>(TFd());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    alreadyExists = errno == EADDRINUSE;
    socket.Reset();
  }
  return std::make_unique<TPosixInstanceGuard>(std::move(socket));
}

bool AppendToFile(const std::string& path, std::string_view text) {
  TFd file(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!file) return false;
  ssize_t written;
  do {
    written = write(file.Get(), text.data(), text.size());
  } while (written < 0 && errno == EINTR);
  return written == static_cast<ssize_t>(text.size());
}

}  // namespace zrv::os
