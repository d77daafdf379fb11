// The private desktop on Linux: Xvfb, a dbus-daemon with a configuration of its own (no service
// is ever activated on it, so nothing outlives the test), and the screen saver under test, each
// started as a program of this test process and ended with it.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/os/process.h"
#include "tests/os/saver_desktop.h"
#include "tests/support/test_support.h"

// Xlib's macros (None, Success, Status...) last, after every header that could use those names.
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>
// clang-format on

namespace zrv::test {

namespace {

// The full path of `name` found on PATH; empty when there is none.
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = dir + "/" + name;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs a shell command line to its end (at most 10 s) and returns what it wrote to standard output.
std::string Output(const std::string& command) {
  std::string text;
  FILE* pipe = popen(("timeout 10 " + command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  pclose(pipe);
  return text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class TPosixSaverDesktop : public TSaverDesktop {
 public:
  TPosixSaverDesktop(TSaver saver, std::string dir) : saver_(saver), dir_(std::move(dir)) {}

  ~TPosixSaverDesktop() override {
    if (display_ != nullptr) XCloseDisplay(display_);
    if (service_) service_->Kill();
    if (bus_) bus_->Kill();
    if (xserver_) {
      // Asked to end, the server removes its socket and lock file (a killed one leaves them).
      kill(static_cast<pid_t>(xserver_->HandleValue()), SIGTERM);
      WaitUntil([&] { return !std::filesystem::exists(socket_); });
      xserver_->Kill();
    }
  }

  std::string Display() const override { return displayName_; }
  std::string BusAddress() const override { return busAddress_; }

  bool Start(std::string& whyNot) {
    const std::string xvfb = FindProgram("Xvfb");
    if (xvfb.empty()) return Fail(whyNot, "Xvfb is not installed (package xvfb)");
    // The server picks a free display number and writes it to the file (-displayfd).
    const std::string numberFile = dir_ + "/display";
    xserver_ = os::TChildProcess::StartProgram(
                   "/bin/sh",
                   {"-c", "exec \"$0\" -displayfd 3 -nolisten tcp -screen 0 320x240x24 3>\"$1\"",
                    xvfb, numberFile})
                   .ValueOr(nullptr);
    std::string number;
    if (xserver_ == nullptr || !WaitUntil([&] {
          number = ReadFile(numberFile);
          return !number.empty() && number.back() == '\n';
        })) {
      return Fail(whyNot, "Xvfb did not start");
    }
    number.pop_back();
    displayName_ = ":" + number;
    socket_ = "/tmp/.X11-unix/X" + number;
    display_ = XOpenDisplay(displayName_.c_str());
    if (display_ == nullptr)
      return Fail(whyNot, "Xvfb's display " + displayName_ + " did not open");
    if (!StartBus(whyNot)) return false;
    switch (saver_) {
      case TSaver::kXServer:
        return true;
      case TSaver::kDpms: {
        int eventBase = 0;
        int errorBase = 0;
        if (!DPMSQueryExtension(display_, &eventBase, &errorBase) || !DPMSCapable(display_))
          return Fail(whyNot, "this X server (Xvfb) has no DPMS extension");
        DPMSEnable(display_);
        XSync(display_, False);
        return true;
      }
      case TSaver::kMate:
        return StartService("mate-screensaver", {"--no-daemon"}, whyNot);
      case TSaver::kXScreenSaver:
        return StartService("xscreensaver", {"-no-splash"}, whyNot);
    }
    return false;
  }

  bool Blank() override {
    switch (saver_) {
      case TSaver::kXServer:
        XForceScreenSaver(display_, ScreenSaverActive);
        XSync(display_, False);
        break;
      case TSaver::kDpms:
        DPMSForceLevel(display_, DPMSModeOff);
        XSync(display_, False);
        break;
      case TSaver::kMate:
        Output(InDesktop("mate-screensaver-command --activate"));
        break;
      case TSaver::kXScreenSaver:
        Output(InDesktop("xscreensaver-command -activate"));
        break;
    }
    return WaitUntil([&] { return Blanked(); });
  }

  bool Blanked() override {
    switch (saver_) {
      case TSaver::kXServer: {
        XScreenSaverInfo info{};
        return XScreenSaverQueryInfo(display_, DefaultRootWindow(display_), &info) != 0 &&
               info.state == ScreenSaverOn;
      }
      case TSaver::kDpms: {
        CARD16 level = DPMSModeOn;
        BOOL enabled = False;
        return DPMSInfo(display_, &level, &enabled) != 0 && level != DPMSModeOn;
      }
      case TSaver::kMate:
        return Output(InDesktop("mate-screensaver-command --query"))
                   .find("The screensaver is active") != std::string::npos;
      case TSaver::kXScreenSaver:
        return Output(InDesktop("xscreensaver-command -time")).find(": screen blanked since") !=
               std::string::npos;
    }
    return false;
  }

 private:
  static bool Fail(std::string& whyNot, const std::string& reason) {
    whyNot = reason;
    return false;
  }

  // A session bus that serves names but activates no service (an activated one could outlive
  // the test), and lets a monitor watch.
  bool StartBus(std::string& whyNot) {
    const std::string daemon = FindProgram("dbus-daemon");
    if (daemon.empty()) return Fail(whyNot, "dbus-daemon is not installed (package dbus)");
    const std::string socket = dir_ + "/bus";
    const std::string config = dir_ + "/bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path=" << socket
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    bus_ = os::TChildProcess::StartProgram(daemon,
                                           {"--config-file=" + config, "--nofork", "--nopidfile"})
               .ValueOr(nullptr);
    if (bus_ == nullptr || !WaitUntil([&] { return std::filesystem::exists(socket); }))
      return Fail(whyNot, "dbus-daemon did not start");
    busAddress_ = "unix:path=" + socket;
    return true;
  }

  // The environment every program of this desktop runs in: its display and bus, a home of its
  // own, settings in memory, no accessibility bus.
  std::vector<std::string> Environment() const {
    return {"DISPLAY=" + displayName_,
            "DBUS_SESSION_BUS_ADDRESS=" + busAddress_,
            "HOME=" + dir_,
            "XDG_CONFIG_HOME=" + dir_ + "/config",
            "GSETTINGS_BACKEND=memory",
            "NO_AT_BRIDGE=1"};
  }
  std::string InDesktop(const std::string& command) const {
    std::string line = "env";
    for (const std::string& setting : Environment()) line += " " + ShellQuoted(setting);
    return line + " " + command;
  }

  bool StartService(const std::string& name, const std::vector<std::string>& args,
                    std::string& whyNot) {
    const std::string program = FindProgram(name);
    if (program.empty()) return Fail(whyNot, name + " is not installed");
    std::vector<std::string> line = Environment();
    line.push_back(program);
    line.insert(line.end(), args.begin(), args.end());
    service_ = os::TChildProcess::StartProgram(FindProgram("env"), line).ValueOr(nullptr);
    if (service_ == nullptr) return Fail(whyNot, name + " did not start");
    // Ready once it answers its own command program.
    const bool ready = WaitUntil([&] {
      if (saver_ == TSaver::kMate)
        return Output(InDesktop("mate-screensaver-command --query"))
                   .find("The screensaver is inactive") != std::string::npos;
      return Output(InDesktop("xscreensaver-command -time")).find(": screen non-blanked since") !=
             std::string::npos;
    });
    return ready || Fail(whyNot, name + " did not come up on " + displayName_);
  }

  TSaver saver_;
  std::string dir_;
  std::unique_ptr<os::TChildProcess> xserver_;
  std::unique_ptr<os::TChildProcess> bus_;
  std::unique_ptr<os::TChildProcess> service_;
  std::string displayName_;
  std::string socket_;
  std::string busAddress_;
  ::Display* display_ = nullptr;  // the test's own connection, for blanking and watching
};

}  // namespace

std::unique_ptr<TSaverDesktop> TSaverDesktop::Start(TSaver saver, const std::string& dir,
                                                    std::string& whyNot) {
  auto desktop = std::make_unique<TPosixSaverDesktop>(saver, dir);
  if (!desktop->Start(whyNot)) return nullptr;
  return desktop;
}

}  // namespace zrv::test
