// Linux: systemd's notify protocol. Each report is one datagram to the AF_UNIX socket named in
// NOTIFY_SOCKET (a path, or "@" + an abstract name); unset or of another form: nothing is sent.
// The variable stays in place for the next report. Sent by hand: this is all the agent needs of
// the service manager, and it keeps the bus library out of the idle process.
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/os/env.h"
#include "platform/os/service.h"
#include "platform/os/socket_posix.h"

namespace zrv::os {

namespace {

void Notify(const std::string& state) {
  const std::optional<std::string> variable = EnvValue("NOTIFY_SOCKET");
  if (!variable) return;
  const std::string& name = *variable;
  sockaddr_un address;
  const socklen_t length = NotifySocketAddress(name, address);
  if (length == 0) return;
  // Never waits: a manager that does not read loses reports instead of holding the agent.
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
         length);
  close(fd);
}

}  // namespace

void ServiceReady() { Notify("READY=1"); }

void ServiceStatus(const std::string& text) {
  Notify("STATUS=" + text.substr(0, text.find_first_of("\r\n")));
}

void ServiceStopping() { Notify("STOPPING=1"); }

void ServiceLeaving(const std::string& status) {
  Notify("READY=1\nSTATUS=" + status.substr(0, status.find_first_of("\r\n")));
}

}  // namespace zrv::os
