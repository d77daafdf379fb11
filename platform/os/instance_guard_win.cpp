// Win32 backend of the instance guard: a named paging-file mapping in the session's namespace.
//
// Who else can create that name: the session namespace is not the user's alone. Services
// (LocalSystem) and administrators reach every session's objects, and Microsoft's pages say
// nothing that keeps another account's process started into the same session (runas) out of
// it; "Object Namespaces" offers private namespaces precisely to protect named objects from
// unauthorized access. CreateFileMapping on a name that exists opens that object and reports
// ERROR_ALREADY_EXISTS whoever created it ("Object Names"). So an existing mapping counts as
// another agent only when its owner is our user SID; ours is created with that owner named
// explicitly (the token's default owner can be a group, or BUILTIN\Administrators when
// elevated). A mapping of another account never makes the agent leave: it runs on, holding
// nothing, as the Linux guard does with a name another account holds. A mapping that we may not
// open at all (access denied) is judged the same way, by its owner, read with READ_CONTROL alone,
// which the owner of an object is always granted.
#include <windows.h>
// after windows.h
#include <aclapi.h>

#include <string>

#include "platform/os/account_win.h"
#include "platform/os/handle_win.h"
#include "platform/os/instance_guard.h"

namespace zrv::os {

namespace {

constexpr DWORD kGuardMappingSize = 32;

class TWinInstanceGuard : public TInstanceGuard {
 public:
  explicit TWinInstanceGuard(THandle mapping) : mapping_(std::move(mapping)) {}

 private:
  THandle mapping_;  // the named mapping exists while any holder keeps a handle to it; may be none
};

// Whether the owner of the existing mapping named `name` is `user`. Read through a handle opened
// for READ_CONTROL alone (which the owner always gets); the caller holds the mapping, so the name
// still means the same object. No owner, or one that cannot be read: false.
bool OwnedBy(const std::string& name, const TSid& user) {
  THandle reader(OpenFileMappingA(READ_CONTROL, FALSE, name.c_str()));
  if (!reader.Valid()) return false;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(reader.Get(), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                      nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const bool ours =
      owner != nullptr && IsValidSid(owner) && EqualSid(owner, const_cast<BYTE*>(user.data()));
  LocalFree(descriptor);
  return ours;
}

std::unique_ptr<TInstanceGuard> Guard(THandle mapping) {
  return std::make_unique<TWinInstanceGuard>(std::move(mapping));
}

}  // namespace

TResult<std::unique_ptr<TInstanceGuard>> TInstanceGuard::Create(const std::string& name) {
  TSid user = ProcessUserSid(GetCurrentProcessId());
  SECURITY_DESCRIPTOR descriptor;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
  // Without our SID no holder could be recognised: hold the name anyway, with default security.
  const bool named = !user.empty() &&
                     InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
                     SetSecurityDescriptorOwner(&descriptor, user.data(), FALSE);
  THandle mapping(CreateFileMappingA(INVALID_HANDLE_VALUE, named ? &attributes : nullptr,
                                     PAGE_READONLY, 0, kGuardMappingSize, name.c_str()));
  const DWORD error = GetLastError();
  // The name exists when the call says so, or when it refuses us the existing mapping (an
  // elevated agent of our user made it with a DACL and integrity level that an unelevated one
  // cannot open): either way it is a second agent when the mapping is our user's.
  const bool exists =
      mapping.Valid() ? error == ERROR_ALREADY_EXISTS : error == ERROR_ACCESS_DENIED;
  if (!exists) return Guard(std::move(mapping));
  if (named && OwnedBy(name, user)) return TFailure{TFailureKind::AlreadyExists, name + " is held"};
  return Guard(THandle());  // another account's, or one we cannot read: not held
}

}  // namespace zrv::os
