// Windows, tests only: security attributes for a raw pipe server that the system's own clients
// accept. They trust a server by the owner of its pipe object, and a pipe created with default
// security reports no owner under Wine (and the token's default owner, a group or
// BUILTIN\Administrators, on Windows): so the owner is set to our own user explicitly. They also
// refuse a pipe whose DACL lets anyone else add instances, which the default DACL may (under Wine
// it grants GENERIC_ALL to the token's primary group): so the DACL grants our user alone. Must not
// move once built (the attributes point into it).
#pragma once

#include <windows.h>
// after windows.h
#include <sddl.h>

#include <cstdio>
#include <string>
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
    const DWORD aclSize =
        sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(user_.data());
    acl_.assign((aclSize + sizeof(DWORD) - 1) / sizeof(DWORD), 0);
    auto* acl = reinterpret_cast<PACL>(acl_.data());
    if (InitializeAcl(acl, aclSize, ACL_REVISION) &&
        AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, user_.data()) &&
        InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
        SetSecurityDescriptorOwner(&descriptor_, user_.data(), FALSE) &&
        SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE)) {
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
  std::vector<DWORD> acl_;  // the DACL (DWORD elements: an ACL must be DWORD-aligned)
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// The string form of `sid` ("S-1-..."); "" when it has none.
inline std::string SidText(const void* sid) {
  char* text = nullptr;
  if (!ConvertSidToStringSidA(const_cast<void*>(sid), &text)) return "";
  std::string result = text;
  LocalFree(text);
  return result;
}

// Security attributes from SDDL text, for servers whose descriptor a test spells out. Null
// attributes when the text does not parse.
class TSddlSecurity {
 public:
  explicit TSddlSecurity(const std::string& sddl) {
    if (ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                             &descriptor_, nullptr)) {
      attributes_ = {sizeof attributes_, descriptor_, FALSE};
    }
  }
  ~TSddlSecurity() { LocalFree(descriptor_); }
  TSddlSecurity(const TSddlSecurity&) = delete;
  TSddlSecurity& operator=(const TSddlSecurity&) = delete;

  SECURITY_ATTRIBUTES* Attributes() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// The entries of `dacl` as "type;flags;mask;SID" with generic rights mapped to file rights (Windows
// maps them when it stores a descriptor, Wine keeps them as written), mask in hexadecimal.
inline std::vector<std::string> MappedDaclEntries(PACL dacl) {
  GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                             FILE_ALL_ACCESS};
  std::vector<std::string> entries;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw)) break;
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    DWORD mask = ace->Mask;
    MapGenericMask(&mask, &mapping);
    char text[48];
    std::snprintf(text, sizeof text, "%u;%u;0x%lx;", ace->Header.AceType, ace->Header.AceFlags,
                  static_cast<unsigned long>(mask));
    entries.push_back(text + SidText(&ace->SidStart));
  }
  return entries;
}

// The DACL docs/protocol.md asks of a RunAs server whose owner is `owner` (SID string), as
// MappedDaclEntries gives it: full access for LocalSystem, Administrators and the owner, and
// FILE_GENERIC_READ | FILE_GENERIC_WRITE without FILE_APPEND_DATA for interactive users.
inline std::vector<std::string> DocumentedServerDacl(const std::string& owner) {
  const std::string all = "0;0;0x1f01ff;";
  return {all + "S-1-5-18", all + "S-1-5-32-544", all + owner, "0;0;0x12019b;S-1-5-4"};
}

}  // namespace zrv::test
