// A private desktop for trying the idle-timer reset against real screen savers (Linux): an X
// server of its own (Xvfb), a session bus of its own, and one screen saver running in them, which
// the test blanks and then watches. Windows has none: there the display wakes through the
// system's own call. Main thread only.
#pragma once

#include <memory>
#include <string>

namespace zrv::test {

enum class TSaver {
  kXServer,       // the X server's own screen saver (MIT-SCREEN-SAVER)
  kDpms,          // the X server's DPMS power-down of the monitor
  kMate,          // mate-screensaver, on the session bus as org.mate.ScreenSaver only
  kXScreenSaver,  // xscreensaver, commanded through X client messages
};

const char* SaverName(TSaver saver);

class TSaverDesktop {
 public:
  virtual ~TSaverDesktop() = default;
  // Started, with the saver running and not blanked; nullptr with `whyNot` set where it cannot
  // be had (Windows; a program missing; a server without the extension; a start that failed).
  static std::unique_ptr<TSaverDesktop> Start(TSaver saver, const std::string& dir,
                                              std::string& whyNot);
  // The values of DISPLAY and DBUS_SESSION_BUS_ADDRESS that reach this desktop.
  virtual std::string Display() const = 0;
  virtual std::string BusAddress() const = 0;
  // Blanks the screen the saver's own way; true once the saver reports it blanked.
  virtual bool Blank() = 0;
  // Whether the saver reports the screen blanked now.
  virtual bool Blanked() = 0;
  // A second display name, ":N", whose server lets a client complete its connection setup with
  // this desktop's server and then hangs up on it, as a server that ends would. Empty when it
  // cannot be made.
  virtual std::string CutDisplay() = 0;
  // Serves one client of CutDisplay, waiting for it at most the tests' wait limit; true when a
  // client was cut off after its setup.
  virtual bool ServeCutConnection() = 0;
};

}  // namespace zrv::test
