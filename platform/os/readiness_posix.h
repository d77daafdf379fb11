// Inside platform/os only: the per-launch readiness socket of the sd_notify protocol, and the
// wait for a started program's READY=1 on it (process_posix.cpp). Backend: readiness_posix.cpp.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/base/failure.h"
#include "platform/os/fd_posix.h"
#include "platform/os/process.h"

namespace zrv::os {

// The per-launch readiness socket: a datagram socket that receives the sender's credentials with
// each datagram. It is a path socket in a fresh 0700 directory inside the user's socket directory
// (os::UserSocketDir: the private runtime directory, else a 0700 directory of the user's own), so
// other accounts can neither reach it nor pass anything to it; never an abstract name. Still, the
// kernel is asked to refuse passed descriptors, every datagram is received with room for all the
// descriptors it can carry (os::ReceiveMessage), and the socket is closed on a closer thread (see
// CloseUntrusted): what our own account's processes send is handled as carefully.
// Owner: the child process object; the directory goes with it. One thread at a time.
class TNotifySocket {
 public:
  TNotifySocket() = default;
  TNotifySocket(const TNotifySocket&) = delete;
  TNotifySocket& operator=(const TNotifySocket&) = delete;
  ~TNotifySocket();

  // Creates the socket; the system's failure when it cannot. Address() is then the NOTIFY_SOCKET
  // value.
  TFailure Open();
  const std::string& Address() const { return address_; }

  // Waits until a datagram holding the line READY=1 comes from `pid`, at most `timeoutMs`. The
  // child's end before that (`exited`, which reaps it, says so; `pidFd` becomes readable then,
  // and without one the child is looked at every 50 ms) is Failed, unless its notification came
  // just before. The deadline holds however many datagrams others send: each look reads a bounded
  // number, and the child's exit and the time are checked between looks.
  TReadyResult WaitReady(pid_t pid, const TFd& pidFd, uint32_t timeoutMs,
                         const std::function<bool()>& exited);

 private:
  // The socket, bound in a fresh private directory inside `parent`; the system's failure when not.
  TFailure OpenSocket(const std::string& parent);
  TFailure BindInPrivateDir(const std::string& parent);

  TFd socket_;
  std::string dir_;      // the private directory holding the socket
  std::string address_;  // NOTIFY_SOCKET form: the socket's path
};

}  // namespace zrv::os
