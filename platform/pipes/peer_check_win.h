// Windows: whether the server at the other end of a client's pipe handle may be trusted to serve
// that pipe for an account. The one check of a pipe's server: the agent makes it of the RunAs
// server's pipes, the sample notifier of the agent's per-user pipe. Backend: peer_check_win.cpp.
//
// The server is trusted only when, in the security of the pipe object the handle refers to (read
// with GetSecurityInfo through the handle, which READ_CONTROL allows):
//  - the owner is the expected account's SID, or BUILTIN\Administrators when that account is
//    LocalSystem (the default owner of what LocalSystem creates); no owner: not trusted;
//  - the DACL lets nobody but those owners, LocalSystem and BUILTIN\Administrators add an instance
//    (FILE_CREATE_PIPE_INSTANCE, the bit of FILE_APPEND_DATA, so part of GENERIC_WRITE) or change
//    the owner or DACL; no DACL at all: not trusted. Every instance of a pipe shares the first
//    one's descriptor, so anyone that DACL lets add instances could serve the next client under
//    the right owner.
// The check needs no access to the server's process or token (a standard user may not open a
// LocalSystem token) and cannot be fooled by the reuse of a process id. Library code: no traces.
#pragma once

#include <windows.h>

#include <string>

#include "platform/os/account_win.h"

namespace zrv {

struct TPipeVerdict {
  enum class TTrust {
    Trusted,
    WrongOwner,  // the owner is not an accepted one (or there is none, or it cannot be read)
    WrongDacl,   // the owner is right, the DACL lets another account serve the pipe
  };
  TTrust trust = TTrust::WrongOwner;
  // WrongOwner: the owner's account name ("" when the pipe reports none); WrongDacl: why ("pipe
  // lets Everyone add instances").
  std::string detail;

  bool Trusted() const { return trust == TTrust::Trusted; }
};

// The verdict on the server of `pipe` (a client's handle opened with READ_CONTROL) for an account
// whose SID is `expected`.
TPipeVerdict CheckPipeServer(HANDLE pipe, const os::TSid& expected);

// The account name of the owner of the pipe object behind `pipe`; "" when it reports none.
std::string PipeOwnerName(HANDLE pipe);

}  // namespace zrv
