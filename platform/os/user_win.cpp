// Win32 backend of the user calls: login name, own directory, default server account, and the
// SIDs of tokens and accounts (account_win.h).
#include <windows.h>
// after windows.h
#include <sddl.h>

#include <string>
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

bool ProcessRunsAs(DWORD processId, const TSid& expected) {
  TSid actual;
  return ProcessUserSid(processId, actual) &&
         EqualSid(const_cast<BYTE*>(actual.data()), const_cast<BYTE*>(expected.data()));
}

bool AccountSid(const std::string& account, TSid& sid) {
  if (account.empty()) return false;
  DWORD sidSize = 0;
  DWORD domainSize = 0;
  SID_NAME_USE use;
  LookupAccountNameA(nullptr, account.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
  if (sidSize == 0) return false;
  TSid buffer(sidSize);
  std::vector<char> domain(domainSize + 1);
  if (!LookupAccountNameA(nullptr, account.c_str(), buffer.data(), &sidSize, domain.data(),
                          &domainSize, &use) ||
      !IsValidSid(buffer.data())) {
    return false;
  }
  sid = std::move(buffer);
  return true;
}

TSid WellKnownSid(WELL_KNOWN_SID_TYPE type) {
  TSid sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  if (!CreateWellKnownSid(type, nullptr, sid.data(), &size)) return {};
  sid.resize(size);
  return sid;
}

std::string SidString(PSID sid) {
  char* text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "";
  std::string result = text;
  LocalFree(text);
  return result;
}

std::string AccountName(PSID sid, bool qualified) {
  char name[256] = {};
  char domain[256] = {};
  DWORD nameSize = sizeof name;
  DWORD domainSize = sizeof domain;
  SID_NAME_USE use;
  if (LookupAccountSidA(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) {
    return qualified && domain[0] != '\0' ? std::string(domain) + "\\" + name : name;
  }
  return SidString(sid);
}

}  // namespace zrv::os
