// Windows: the check of a pipe's server (peer_check_win.h).
#include "platform/pipes/peer_check_win.h"

#include <windows.h>
// after windows.h
#include <aclapi.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace zrv {
namespace {

// Rights on a pipe that make a trusted server of whoever holds them, after generic rights are
// mapped: adding an instance, or changing the owner or the DACL (which could then grant the
// first). MAXIMUM_ALLOWED has no meaning in an entry; counted as the worst.
constexpr DWORD kServerRights =
    FILE_CREATE_PIPE_INSTANCE | WRITE_DAC | WRITE_OWNER | MAXIMUM_ALLOWED;

using os::AccountName;
using os::TSid;
using os::WellKnownSid;

// The owner and DACL of a pipe object, read once through a handle that has READ_CONTROL.
class TPipeSecurity {
 public:
  explicit TPipeSecurity(HANDLE pipe) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                        &dacl, nullptr, &descriptor_) != ERROR_SUCCESS) {
      descriptor_ = nullptr;
      return;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    daclPresent_ = GetSecurityDescriptorControl(descriptor_, &control, &revision) &&
                   (control & SE_DACL_PRESENT) != 0;
    owner_ = owner != nullptr && IsValidSid(owner) ? owner : nullptr;
    dacl_ = daclPresent_ ? dacl : nullptr;
  }
  ~TPipeSecurity() { LocalFree(descriptor_); }
  TPipeSecurity(const TPipeSecurity&) = delete;
  TPipeSecurity& operator=(const TPipeSecurity&) = delete;

  bool Read() const { return descriptor_ != nullptr; }
  PSID Owner() const { return owner_; }  // null when the pipe reports none
  // Null when the pipe has no DACL or a null one: both let everybody do anything.
  PACL Dacl() const { return dacl_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;  // LocalAlloc'ed by GetSecurityInfo
  bool daclPresent_ = false;
  PSID owner_ = nullptr;  // into descriptor_
  PACL dacl_ = nullptr;   // into descriptor_
};

bool SidIn(PSID sid, const std::vector<TSid>& sids) {
  return std::any_of(sids.begin(), sids.end(),
                     [&](const TSid& one) { return EqualSid(sid, const_cast<BYTE*>(one.data())); });
}

// The SIDs whose owning of a pipe makes its server trusted for `expected`: that account, and
// BUILTIN\Administrators when it is LocalSystem (the default owner of what LocalSystem creates).
std::vector<TSid> AcceptedOwners(const TSid& expected) {
  std::vector<TSid> owners{expected};
  if (IsWellKnownSid(const_cast<BYTE*>(expected.data()), WinLocalSystemSid)) {
    owners.push_back(WellKnownSid(WinBuiltinAdministratorsSid));
  }
  return owners;
}

// The SIDs a pipe's DACL may give kServerRights to: the accepted owners, and LocalSystem and
// Administrators, who control the machine in any case.
std::vector<TSid> TrustedHolders(const TSid& expected) {
  std::vector<TSid> trusted = AcceptedOwners(expected);
  trusted.push_back(WellKnownSid(WinLocalSystemSid));
  trusted.push_back(WellKnownSid(WinBuiltinAdministratorsSid));
  return trusted;
}

// One entry of a DACL as far as the check reads it: whether it allows, and whom and what.
struct TEntry {
  enum class TKind { Allow, Deny, Unknown } kind = TKind::Unknown;
  DWORD mask = 0;
  PSID sid = nullptr;  // Allow only; null when the entry is malformed
};

// The SID inside an entry at `offset` bytes from its start, when it lies wholly inside the entry.
PSID SidAt(const ACE_HEADER* header, std::size_t offset) {
  if (offset + sizeof(SID) - sizeof(DWORD) > header->AceSize) return nullptr;
  auto* sid =
      reinterpret_cast<SID*>(const_cast<BYTE*>(reinterpret_cast<const BYTE*>(header)) + offset);
  const std::size_t length = offset + GetSidLengthRequired(sid->SubAuthorityCount);
  return length <= header->AceSize && IsValidSid(sid) ? sid : nullptr;
}

TEntry ReadEntry(const ACE_HEADER* header) {
  TEntry entry;
  switch (header->AceType) {
    case ACCESS_DENIED_ACE_TYPE:
    case ACCESS_DENIED_OBJECT_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
      entry.kind = TEntry::TKind::Deny;
      return entry;
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {  // a callback's condition may hold: an allow
      const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
      entry.kind = TEntry::TKind::Allow;
      entry.mask = ace->Mask;
      entry.sid = SidAt(header, offsetof(ACCESS_ALLOWED_ACE, SidStart));
      return entry;
    }
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE: {  // the SID follows the GUIDs present
      const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_OBJECT_ACE*>(header);
      std::size_t offset = offsetof(ACCESS_ALLOWED_OBJECT_ACE, ObjectType);
      if (ace->Flags & ACE_OBJECT_TYPE_PRESENT) offset += sizeof(GUID);
      if (ace->Flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) offset += sizeof(GUID);
      entry.kind = TEntry::TKind::Allow;
      entry.mask = ace->Mask;
      entry.sid = SidAt(header, offset);
      return entry;
    }
    default:  // compound entries and kinds that do not belong in a DACL
      return entry;
  }
}

// Why `dacl` makes a server of someone not in `trusted`; "" when it does not. Entries that only
// deny are skipped (what they deny is not counted on), and so are inherit-only ones (they do not
// apply to the pipe itself). Generic rights are mapped first: Windows maps them when it stores a
// descriptor, Wine keeps them as written.
std::string DaclRefusal(PACL dacl, const std::vector<TSid>& trusted) {
  if (dacl == nullptr) return "pipe has no DACL: anyone may add instances";
  GENERIC_MAPPING fileMapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                                 FILE_ALL_ACCESS};
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw)) return "pipe's DACL cannot be read";
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    const TEntry entry = ReadEntry(header);
    if (entry.kind == TEntry::TKind::Deny) continue;
    if (entry.kind == TEntry::TKind::Unknown || entry.sid == nullptr) {
      return "pipe's DACL holds an entry of unknown kind " + std::to_string(header->AceType);
    }
    DWORD mask = entry.mask;
    MapGenericMask(&mask, &fileMapping);
    if ((mask & kServerRights) == 0 || SidIn(entry.sid, trusted)) continue;
    const std::string who = AccountName(entry.sid);
    return (mask & FILE_CREATE_PIPE_INSTANCE) != 0 || (mask & MAXIMUM_ALLOWED) != 0
               ? "pipe lets " + who + " add instances"
               : "pipe lets " + who + " change its owner or DACL";
  }
  return "";
}

}  // namespace

TPipeVerdict CheckPipeServer(HANDLE pipe, const TSid& expected) {
  TPipeSecurity security(pipe);
  if (!security.Read() || security.Owner() == nullptr) {
    return {TPipeVerdict::TTrust::WrongOwner, ""};
  }
  if (!SidIn(security.Owner(), AcceptedOwners(expected))) {
    return {TPipeVerdict::TTrust::WrongOwner, AccountName(security.Owner())};
  }
  std::string refusal = DaclRefusal(security.Dacl(), TrustedHolders(expected));
  if (!refusal.empty()) return {TPipeVerdict::TTrust::WrongDacl, std::move(refusal)};
  return {TPipeVerdict::TTrust::Trusted, ""};
}

std::string PipeOwnerName(HANDLE pipe) {
  TPipeSecurity security(pipe);
  return security.Owner() == nullptr ? "" : AccountName(security.Owner());
}

}  // namespace zrv
