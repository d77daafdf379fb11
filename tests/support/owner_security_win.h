// Windows, tests only: security attributes for a raw pipe server that the system's own clients
// accept. They trust a server by the owner of its pipe object, and a pipe created with default
// security reports no owner under Wine (and the token's default owner, a group or
// BUILTIN\Administrators, on Windows): so the owner is set to our own user explicitly. The DACL is
// left to the default. Must not move once built (the attributes point into it).
#pragma once

#include <windows.h>

#include <vector>

namespace zrv::test {

class TOwnedByUs {
 public:
  TOwnedByUs() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    const bool ok = size > 0 && GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    CloseHandle(token);
    if (!ok) return;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    if (InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
        SetSecurityDescriptorOwner(&descriptor_, sid, FALSE)) {
      attributes_ = {sizeof attributes_, &descriptor_, FALSE};
    }
  }
  TOwnedByUs(const TOwnedByUs&) = delete;
  TOwnedByUs& operator=(const TOwnedByUs&) = delete;

  // Null (default security) when our user could not be found.
  SECURITY_ATTRIBUTES* Attributes() {
    return attributes_.lpSecurityDescriptor != nullptr ? &attributes_ : nullptr;
  }

 private:
  std::vector<BYTE> user_;  // TOKEN_USER; the descriptor points into it
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace zrv::test
