// Win32 backend of the user calls: login name, own directory, default server account, and the
// SIDs of tokens (account_win.h).
#include <windows.h>

#include <vector>

#include "platform/os/account_win.h"
#include "platform/os/handle_win.h"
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

TSid SidBytes(PSID sid) {
  const BYTE* begin = static_cast<const BYTE*>(sid);
  return TSid(begin, begin + GetLengthSid(sid));
}

bool TokenUserSid(HANDLE token, TSid& sid) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return false;
  std::vector<BYTE> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return false;
  PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  if (!IsValidSid(user)) return false;
  sid = SidBytes(user);
  return true;
}

bool ProcessUserSid(DWORD processId, TSid& sid) {
  THandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
  if (!process.Valid()) return false;
  HANDLE rawToken = nullptr;
  if (!OpenProcessToken(process.Get(), TOKEN_QUERY, &rawToken)) return false;
  THandle token(rawToken);
  return TokenUserSid(token.Get(), sid);
}

}  // namespace zrv::os
