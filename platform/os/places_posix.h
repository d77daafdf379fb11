// Linux: where the path sockets of the pipes live (see TPipePlace in platform/pipes/pipes.h), for
// the product, the tools, the tests and the benchmarks alike.
//
//  - The RunAs server's pipes: "$ZRV_RUNAS_DIR/N", default "/run/zrv/N". The directory belongs to
//    the server; a client trusts it only when it and every parent up to / are real directories
//    (no symlink) owned by root or by the server's account and writable by nobody else
//    (DirectoryDistrust), as a program checks the files it trusts before it reads them.
//  - The user's own pipe: "$XDG_RUNTIME_DIR/N" where the server has a private runtime directory
//    (0700, its own); else the abstract name "\0" + N (socket_posix.h).
//
// A server of a path socket holds an flock on "<socket path>.lock" for as long as it serves
// (LockServing): whoever holds the lock may replace a socket file left behind by a server that
// died, and nobody takes the socket of a live one. The lock file stays when the server stops:
// removing it would let two servers lock two different files of the same name.
// Backend: places_posix.cpp. Library code: nothing here writes trace lines.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/os/fd_posix.h"

namespace zrv::os {

inline constexpr char kDefaultServerPipeDir[] = "/run/zrv";

// $ZRV_RUNAS_DIR when it is set and not empty, else kDefaultServerPipeDir.
std::string ServerPipeDir();
// The path socket of the RunAs server's pipe `name`: ServerPipeDir() + "/" + name.
std::string ServerPipePath(const std::string& name);

// Server side of the user's own pipe `name`: its path socket in the private runtime directory,
// or "" when there is none (the pipe is then served at the abstract name).
std::string UserPipeServerPath(const std::string& name);
// Client side: "$XDG_RUNTIME_DIR/name" when XDG_RUNTIME_DIR is set and a socket is there, else ""
// (the abstract name). The server's uid is checked after connecting, whichever it is.
std::string UserPipeClientPath(const std::string& name);

// Why `dir` cannot be trusted to hold the sockets of a server running as `account` ("" when it
// can): it must be an absolute path without "." or ".." parts, and it and each of its parents up
// to / must be a directory (lstat: a symlink is refused), owned by root or by the account's uid,
// and neither group- nor world-writable; a parent may be writable by others when it is root's
// and sticky, as /tmp is (nobody else can rename or remove what lies in it). The account is
// looked up only when an owner other than root is met. The answer names the path at fault and
// what is wrong with it.
std::string DirectoryDistrust(const std::string& dir, const std::string& account);

// Server side: takes the lock of the path socket `socketPath` ("<socketPath>.lock", a regular
// file of our own uid, opened without following a symlink) without waiting. On success the
// returned descriptor holds it until closed; else it is empty and `error` is the errno
// (EWOULDBLOCK: another live server holds it).
TFd LockServing(const std::string& socketPath, int& error);
// Whether a live server holds the lock of `socketPath` now (nothing is created or left behind).
bool ServingLockHeld(const std::string& socketPath);

}  // namespace zrv::os
