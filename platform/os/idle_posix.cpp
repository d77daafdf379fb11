// Linux backend of the idle-timer reset: fire-and-forget method calls on the session bus to every
// screen saver service the common desktops run, then the X server's own saver, DPMS and
// xscreensaver (idle_x11_posix.cpp).
#include <dlfcn.h>
#include <systemd/sd-bus.h>

#include <system_error>
#include <thread>

#include "platform/base/mutex.h"
#include "platform/os/idle.h"
#include "platform/os/idle_x11_posix.h"

namespace zrv::os {

namespace {

struct TIdleCall {
  const char* destination;
  const char* path;
  const char* interface;
  const char* member;
};

// Each desktop's screen saver service (a session runs one or two of them; a call to a name nobody
// owns is dropped by the bus) and the GNOME idle monitor. The freedesktop one serves KDE, Xfce
// and LXQt; MATE and Cinnamon offer only their own names; GNOME Shell wakes through its idle
// monitor, gnome-screensaver through its own name.
constexpr TIdleCall kIdleCalls[] = {
    {"org.freedesktop.ScreenSaver", "/ScreenSaver", "org.freedesktop.ScreenSaver",
     "SimulateUserActivity"},
    {"org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
     "org.gnome.Mutter.IdleMonitor", "ResetIdletime"},
    {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver",
     "SimulateUserActivity"},
    {"org.mate.ScreenSaver", "/org/mate/ScreenSaver", "org.mate.ScreenSaver",
     "SimulateUserActivity"},
    {"org.cinnamon.ScreenSaver", "/org/cinnamon/ScreenSaver", "org.cinnamon.ScreenSaver",
     "SimulateUserActivity"},
};

// The bus library, loaded the first time a reset is sent (from the resetter's thread): the
// agent idles most of its life and never pays for it until an alarm wakes the display. Missing
// library or symbol: resets do nothing, as with no bus.
struct TBusLibrary {
  decltype(&sd_bus_open_user) openUser = nullptr;
  decltype(&sd_bus_message_new_method_call) newMethodCall = nullptr;
  decltype(&sd_bus_message_set_expect_reply) setExpectReply = nullptr;
  decltype(&sd_bus_message_set_auto_start) setAutoStart = nullptr;
  decltype(&sd_bus_send) send = nullptr;
  decltype(&sd_bus_message_unref) messageUnref = nullptr;
  decltype(&sd_bus_flush_close_unref) flushCloseUnref = nullptr;

  bool Loaded() const {
    return openUser && newMethodCall && setExpectReply && setAutoStart && send && messageUnref &&
           flushCloseUnref;
  }

  // Loaded once, never unloaded (the process holds it to its end).
  static const TBusLibrary& Get() {
    static const TBusLibrary library = Load();
    return library;
  }

 private:
  template <typename TFunction>
  static void Resolve(void* handle, const char* name, TFunction& function) {
    function = reinterpret_cast<TFunction>(dlsym(handle, name));
  }
  static TBusLibrary Load() {
    TBusLibrary library;
    void* handle = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return library;
    Resolve(handle, "sd_bus_open_user", library.openUser);
    Resolve(handle, "sd_bus_message_new_method_call", library.newMethodCall);
    Resolve(handle, "sd_bus_message_set_expect_reply", library.setExpectReply);
    Resolve(handle, "sd_bus_message_set_auto_start", library.setAutoStart);
    Resolve(handle, "sd_bus_send", library.send);
    Resolve(handle, "sd_bus_message_unref", library.messageUnref);
    Resolve(handle, "sd_bus_flush_close_unref", library.flushCloseUnref);
    return library;
  }
};

// Sends every call without asking for a reply and without starting a service that is not
// running; failures of any kind leave nothing behind.
void SendIdleCalls() {
  const TBusLibrary& bus = TBusLibrary::Get();
  if (!bus.Loaded()) return;
  sd_bus* connection = nullptr;
  if (bus.openUser(&connection) < 0) return;
  for (const TIdleCall& call : kIdleCalls) {
    sd_bus_message* message = nullptr;
    if (bus.newMethodCall(connection, &message, call.destination, call.path, call.interface,
                          call.member) >= 0 &&
        bus.setExpectReply(message, 0) >= 0 && bus.setAutoStart(message, 0) >= 0) {
      bus.send(connection, message, nullptr);
    }
    bus.messageUnref(message);
  }
  bus.flushCloseUnref(connection);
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
    TLock lock(mutex_);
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
        TLock lock(mutex_);
        if (!pending_) {
          running_ = false;
          return;
        }
        pending_ = false;
      }
      SendIdleCalls();
      ResetXServerSaver();
    }
  }

  TMutex mutex_;
  bool pending_ ZRV_GUARDED_BY(mutex_) = false;
  bool running_ ZRV_GUARDED_BY(mutex_) = false;
};

}  // namespace

void ResetIdleTimers() { TIdleResetter::Instance().Request(); }

}  // namespace zrv::os
