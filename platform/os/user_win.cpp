// Win32 backend of the user calls: login name, own directory, default server account, and the
// SIDs of tokens and accounts (account_win.h).
#include <windows.h>
// after windows.h
#include <sddl.h>

#include <string>
#include <vector>

#include "platform/os/account_win.h"
#include "platform/os/handle_win.h"
#include "platform/os/system_text_win.h"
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

TSid TokenUserSid(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<BYTE> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  if (!IsValidSid(user)) return {};
  return SidBytes(user);
}

TSid ProcessUserSid(DWORD processId) {
  THandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
  if (!process.Valid()) return {};
  HANDLE rawToken = nullptr;
  if (!OpenProcessToken(process.Get(), TOKEN_QUERY, &rawToken)) return {};
  THandle token(rawToken);
  return TokenUserSid(token.Get());
}

bool ProcessRunsAs(DWORD processId, const TSid& expected) {
  const TSid actual = ProcessUserSid(processId);
  return !actual.empty() &&
         EqualSid(const_cast<BYTE*>(actual.data()), const_cast<BYTE*>(expected.data()));
}

namespace {

// Whether `text` is `word` in any case (ASCII).
bool SameWord(const std::string& text, const char* word) {
  return lstrcmpiA(text.c_str(), word) == 0;
}

// The SID whose string form is `text` ("S-1-5-18"); empty when it is none.
TSid SidOfString(const std::string& text) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidA(text.c_str(), &sid)) return {};
  TSid result = IsValidSid(sid) ? SidBytes(sid) : TSid();
  LocalFree(sid);
  return result;
}

TFailure NoSuchAccount(const std::string& account, DWORD error) {
  return {TFailureKind::Other, "no such account " + account + ": " + SystemText(error)};
}

TResult<TSid> SidOfName(const std::string& account) {
  DWORD sidSize = 0;
  DWORD domainSize = 0;
  SID_NAME_USE use;
  LookupAccountNameA(nullptr, account.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
  if (sidSize == 0) return NoSuchAccount(account, GetLastError());
  TSid sid(sidSize);
  std::vector<char> domain(domainSize + 1);
  if (!LookupAccountNameA(nullptr, account.c_str(), sid.data(), &sidSize, domain.data(),
                          &domainSize, &use)) {
    return NoSuchAccount(account, GetLastError());
  }
  if (!IsValidSid(sid.data())) return NoSuchAccount(account, ERROR_INVALID_SID);
  return sid;
}

}  // namespace

TResult<TSid> AccountSid(const std::string& account) {
  if (account.empty()) return NoSuchAccount("\"\"", ERROR_NONE_MAPPED);
  if (SameWord(account, "SYSTEM")) {
    TSid system = WellKnownSid(WinLocalSystemSid);
    if (system.empty()) return SystemFailure(GetLastError());
    return system;
  }
  // A text that is no SID string may still be a name (even one beginning with "S-").
  TSid sid = SidOfString(account);
  if (!sid.empty()) return sid;
  return SidOfName(account);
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
