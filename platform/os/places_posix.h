// Linux: where the path sockets of the pipes live (see TPipePlace in platform/pipes/pipes.h), for
// the product, the tools, the tests and the benchmarks alike.
//
//  - The RunAs server's pipes: "$ZRV_RUNAS_DIR/N", default "/run/zrv/N". The directory belongs to
//    the server; a client trusts it only when it and every parent up to / are real directories
//    (no symlink) owned by root or by the server's account and writable by nobody else
//    (DirectoryDistrust), as a program checks the files it trusts before it reads them.
//  - The sockets of the user's own processes (the agent's per-user pipe, the readiness sockets):
//    in a directory no other account can enter, so that nobody else can reach them or take their
//    names first (UserSocketDir). Never an abstract name.
//
// A server of a path socket holds an flock on "<socket path>.lock" for as long as it serves
// (LockServing): whoever holds the lock may replace a socket file left behind by a server that
// died, and nobody takes the socket of a live one. The lock file stays when the server stops:
// removing it would let two servers lock two different files of the same name.
// Backend: places_posix.cpp. Library code: nothing here writes trace lines.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/base/failure.h"
#include "platform/os/fd_posix.h"

namespace zrv::os {

inline constexpr char kDefaultServerPipeDir[] = "/run/zrv";

// $ZRV_RUNAS_DIR when it is set and not empty, else kDefaultServerPipeDir.
std::string ServerPipeDir();
// The path socket of the RunAs server's pipe `name`: ServerPipeDir() + "/" + name.
std::string ServerPipePath(const std::string& name);

// Why a relative (or otherwise not plain absolute) $ZRV_RUNAS_DIR cannot be used, before anything
// is looked up in it: InvalidArgument "ZRV_RUNAS_DIR=<value>: not a plain absolute path"; None
// when it can.
TFailure ServerPipeDirProblem();

// The user's own directory "/tmp/ZRVAgent-<uid>": the path when it is a real directory of our
// own that nobody else may enter (lstat, mode 0700), made so when it is missing and `make` is
// true; "" otherwise (another account may have taken the name first).
std::string UserOwnDir(bool make);

// Where this process puts a socket of the user's own whose name is `nameLength` bytes long:
//  1. $XDG_RUNTIME_DIR when it is a private runtime directory (an absolute path to a directory of
//     ours, mode 0700) and the socket's path fits an address there;
//  2. else UserOwnDir(true);
//  3. else (another account holds that name) a directory of this process's own, made once by
//     mkdtemp as "/tmp/ZRVAgent-<uid>-XXXXXX" and kept for the process's life.
// All three are short enough for every pipe name (63 bytes at most) but the first. `note` says
// why the first was not taken ("" when it was). The failure when none could be had.
struct TUserSocketDir {
  std::string dir;
  std::string note;
};
TResult<TUserSocketDir> UserSocketDir(std::size_t nameLength);

// Server side of the user's own pipe `name`: the path of its socket (UserSocketDir), with the
// note; the failure when no directory can be had or `name` is no file name.
TResult<TUserSocketDir> UserPipeServerPlace(const std::string& name);
std::string UserPipeServerPath(const std::string& name);  // "" on failure
// Client side, by the same rule, without making anything: "$XDG_RUNTIME_DIR/name" when that is a
// private runtime directory and the path fits, else "/tmp/ZRVAgent-<uid>/name" when that
// directory is ours; "" when neither (nothing to connect to). A server that had to make a
// directory of its own (rule 3) is found only by clients told its path (the agent tells the
// notifiers it starts, in ZRV_AGENT_PIPE). The server's uid is checked after connecting.
std::string UserPipeClientPath(const std::string& name);

// Why `dir` cannot be trusted to hold the sockets of a server running as `account` (Refused; None
// when it can): it must be an absolute path without "." or ".." parts, and it and each of its
// parents up to / must be a directory (lstat: a symlink is refused), owned by root or by the
// account's uid, and neither group- nor world-writable; a parent may be writable by others when it
// is root's and sticky, as /tmp is (nobody else can rename or remove what lies in it). The account
// is looked up only when an owner other than root is met. The detail names the path at fault and
// what is wrong with it.
TFailure DirectoryDistrust(const std::string& dir, const std::string& account);

// Server side: takes the lock of the path socket `socketPath` ("<socketPath>.lock", a regular
// file of our own uid, opened without following a symlink) without waiting. The descriptor that
// holds it until closed; else Busy while another live server holds it, or the system's failure
// (os::SystemFailure; a lock file that is not a regular file of ours: EPERM's).
TResult<TFd> LockServing(const std::string& socketPath);
// Whether a live server holds the lock of `socketPath` now (nothing is created or left behind).
bool ServingLockHeld(const std::string& socketPath);

}  // namespace zrv::os
