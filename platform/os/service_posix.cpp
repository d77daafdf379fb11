// Linux: systemd's notify protocol through libsystemd. sd_notify does nothing (and returns 0) when
// NOTIFY_SOCKET is unset; it is told to leave the variable in place for the next call.
#include <systemd/sd-daemon.h>

#include <string>

#include "platform/os/service.h"

namespace zrv::os {

namespace {

void Notify(const std::string& state) { sd_notify(0, state.c_str()); }

}  // namespace

void ServiceReady() { Notify("READY=1"); }

void ServiceStatus(const std::string& text) {
  Notify("STATUS=" + text.substr(0, text.find_first_of("\r\n")));
}

void ServiceStopping() { Notify("STOPPING=1"); }

}  // namespace zrv::os
