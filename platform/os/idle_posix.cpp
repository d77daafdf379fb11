// Linux backend of the idle-timer reset: fire-and-forget method calls on the session bus.
#include <systemd/sd-bus.h>

#include <mutex>
#include <system_error>
#include <thread>

#include "platform/os/os.h"

namespace zrv::os {

namespace {

struct TIdleCall {
  const char* destination;
  const char* path;
  const char* interface;
  const char* member;
};

// The desktop's screen saver (most desktops) and the GNOME idle monitor.
constexpr TIdleCall kIdleCalls[] = {
    {"org.freedesktop.ScreenSaver", "/ScreenSaver", "org.freedesktop.ScreenSaver",
     "SimulateUserActivity"},
    {"org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
     "org.gnome.Mutter.IdleMonitor", "ResetIdletime"},
};

// Sends every call without asking for a reply and without starting a service that is not
// running; failures of any kind leave nothing behind.
void SendIdleCalls() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return;
  for (const TIdleCall& call : kIdleCalls) {
    sd_bus_message* message = nullptr;
    if (sd_bus_message_new_method_call(bus, &message, call.destination, call.path, call.interface,
                                       call.member) >= 0 &&
        sd_bus_message_set_expect_reply(message, 0) >= 0 &&
        sd_bus_message_set_auto_start(message, 0) >= 0) {
      sd_bus_send(bus, message, nullptr);
    }
    sd_bus_message_unref(message);
  }
  sd_bus_flush_close_unref(bus);
}

// Takes reset requests from the main thread and does the bus work on a thread of its own, so
// the caller never waits for the bus. Requests that arrive while a reset is being sent are
// folded into one more. One per process, never destroyed (reachable until the process ends); its
// thread runs only while there is work and ends when there is none.
class TIdleResetter {
 public:
  static TIdleResetter& Instance() {
    static TIdleResetter* resetter = new TIdleResetter;
    return *resetter;
  }

  void Request() {
    std::lock_guard lock(mutex_);
    pending_ = true;
    if (running_) return;
    try {
      // Detached: the thread ends by itself once there is nothing left to do, and this object,
      // never destroyed, outlives it.
      std::thread([this] { Run(); }).detach();
      running_ = true;
    } catch (const std::system_error&) {
      pending_ = false;  // no thread: this reset is dropped, like one the bus refused
    }
  }

 private:
  void Run() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!pending_) {
          running_ = false;
          return;
        }
        pending_ = false;
      }
      SendIdleCalls();
    }
  }

  std::mutex mutex_;
  bool pending_ = false;
  bool running_ = false;
};

}  // namespace

void ResetIdleTimers() { TIdleResetter::Instance().Request(); }

}  // namespace zrv::os
