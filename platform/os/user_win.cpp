// Win32 backend of the user calls: login name, own directory, default server account.
#include <windows.h>

#include <vector>

#include "platform/os/user.h"
#include "platform/os/user_internal.h"

namespace zrv::os {

namespace {

constexpr DWORD kUserNameBuffer = 256;

}  // namespace

const char* internal::DefaultRunAsAccount() { return "SYSTEM"; }

std::string UserName() {
  char buffer[kUserNameBuffer];
  DWORD size = kUserNameBuffer;
  if (!GetUserNameA(buffer, &size)) return "";
  return buffer;
}

std::string ExeDirectory() {
  std::vector<char> buffer(MAX_PATH);
  for (;;) {
    DWORD length = GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return "";
    if (length < buffer.size()) {
      std::string path(buffer.data(), length);
      return path.substr(0, path.rfind('\\') + 1);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace zrv::os
