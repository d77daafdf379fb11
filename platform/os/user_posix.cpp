// Linux backend of the user calls: login name, own directory, default server account and the
// private runtime directory.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/os/account_posix.h"
#include "platform/os/env.h"
#include "platform/os/user.h"
#include "platform/os/user_internal.h"

namespace zrv::os {

namespace {

// The same rule as a 256-byte name buffer: the name and its terminator must fit.
constexpr std::size_t kUserNameBuffer = 256;

// One entry of the account database by `lookUp` (getpwnam_r or getpwuid_r with its key bound),
// into a buffer grown while the entry does not fit (its texts point into `buffer`). None when there
// is none.
template <typename TLookUp>
std::optional<passwd> FindAccount(TLookUp lookUp, std::vector<char>& buffer) {
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  buffer.resize(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  while ((rc = lookUp(&entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0 || found == nullptr) return std::nullopt;
  return entry;
}

}  // namespace

std::optional<uid_t> AccountUid(const std::string& account) {
  if (account.empty()) return std::nullopt;
  std::vector<char> buffer;
  auto byName = [&](passwd* out, char* data, std::size_t size, passwd** found) {
    return getpwnam_r(account.c_str(), out, data, size, found);
  };
  const std::optional<passwd> entry = FindAccount(byName, buffer);
  if (!entry) return std::nullopt;
  return entry->pw_uid;
}

std::string AccountName(uid_t uid) {
  std::vector<char> buffer;
  auto byUid = [&](passwd* out, char* data, std::size_t size, passwd** found) {
    return getpwuid_r(uid, out, data, size, found);
  };
  const std::optional<passwd> entry = FindAccount(byUid, buffer);
  if (!entry || entry->pw_name == nullptr) return "";
  return entry->pw_name;
}

std::string internal::PrivateRuntimeDir() {
  std::string dir = EnvText("XDG_RUNTIME_DIR");
  if (dir.empty() || dir[0] != '/') return "";
  struct stat info {};
  if (lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
      (info.st_mode & 077) != 0) {
    return "";
  }
  return dir;
}

const char* internal::DefaultRunAsAccount() { return "root"; }

std::string UserName() {
  std::string name = AccountName(geteuid());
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

}  // namespace zrv::os
