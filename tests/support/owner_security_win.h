// Windows, tests only: security attributes for a raw pipe server that the system's own clients
// accept. They trust a server by the owner of its pipe object, and a pipe created with default
// security reports no owner under Wine (and the token's default owner, a group or
// BUILTIN\Administrators, on Windows): so the owner is set to our own user explicitly. The DACL is
// left to the default. Must not move once built (the attributes point into it).
#pragma once

#include <windows.h>

#include <vector>

namespace zrv::test {

// The SID of this process's user, as bytes; empty when it cannot be read.
inline std::vector<BYTE> OwnUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  const bool ok = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  if (!ok) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  const BYTE* begin = static_cast<const BYTE*>(sid);
  return std::vector<BYTE>(begin, begin + GetLengthSid(sid));
}

class TOwnedByUs {
 public:
  TOwnedByUs() : user_(OwnUserSid()) {
    if (user_.empty()) return;
    if (InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
        SetSecurityDescriptorOwner(&descriptor_, user_.data(), FALSE)) {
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
  std::vector<BYTE> user_;  // our user's SID; the descriptor points into it
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace zrv::test
