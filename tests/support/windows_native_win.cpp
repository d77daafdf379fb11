#include "tests/support/windows_native_win.h"

// after windows.h
#include <sddl.h>
#include <tlhelp32.h>

#include <cstdlib>
#include <thread>

#include "platform/os/system_text_win.h"

namespace zrv::test {

bool ElevatedAdministrator() {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  BOOL member = FALSE;
  return CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size) &&
         CheckTokenMembership(nullptr, sid, &member) && member;
}

std::optional<TAccount> SecondAccount() {
  const char* name = std::getenv("ZRV_TEST_SECOND_USER");
  const char* password = std::getenv("ZRV_TEST_SECOND_PASSWORD");
  if (name == nullptr || *name == '\0' || password == nullptr) return std::nullopt;
  return TAccount{name, password};
}

os::THandle LogOn(const TAccount& account, DWORD logonType, std::string& why) {
  HANDLE token = nullptr;
  if (!LogonUserA(account.name.c_str(), ".", account.password.c_str(), logonType,
                  LOGON32_PROVIDER_DEFAULT, &token)) {
    why = "LogonUser " + account.name + ": " + os::SystemText(GetLastError());
    return {};
  }
  return os::THandle(token);
}

std::vector<BYTE> TokenUserSid(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  const BYTE* begin = static_cast<const BYTE*>(sid);
  return std::vector<BYTE>(begin, begin + GetLengthSid(sid));
}

bool TokenHasGroup(HANDLE token, const char* sidText) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidA(sidText, &sid)) return false;
  // CheckTokenMembership wants an impersonation token.
  HANDLE duplicate = nullptr;
  BOOL member = FALSE;
  const bool ok = DuplicateToken(token, SecurityIdentification, &duplicate) &&
                  CheckTokenMembership(duplicate, sid, &member);
  if (duplicate != nullptr) CloseHandle(duplicate);
  LocalFree(sid);
  return ok && member;
}

bool RunAs(HANDLE token, const std::function<void()>& work) {
  bool ran = false;
  std::thread thread([&] {
    TImpersonation impersonation(token);
    if (!impersonation.Active()) return;
    work();
    ran = true;
  });
  thread.join();
  return ran;
}

std::vector<DWORD> ProcessesOfProgram(const std::string& path) {
  std::vector<DWORD> ids;
  os::THandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return ids;
  PROCESSENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot.Get(), &entry); more;
       more = Process32Next(snapshot.Get(), &entry)) {
    os::THandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    if (!process) continue;
    char image[MAX_PATH * 2];
    DWORD size = sizeof image;
    if (QueryFullProcessImageNameA(process.Get(), 0, image, &size) &&
        CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, image, static_cast<int>(size),
                       path.c_str(), static_cast<int>(path.size())) == CSTR_EQUAL) {
      ids.push_back(entry.th32ProcessID);
    }
  }
  return ids;
}

void EndProcess(DWORD id) {
  os::THandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id));
  if (!process) return;
  TerminateProcess(process.Get(), 0);
  WaitForSingleObject(process.Get(), 5000);
}

}  // namespace zrv::test
