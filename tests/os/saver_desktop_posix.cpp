// The private desktop on Linux: Xvfb, a dbus-daemon with a configuration of its own (no service
// is ever activated on it, so nothing outlives the test), and the screen saver under test, each
// started as a program of this test process and ended with it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Reads exactly `size` bytes, waiting for each at most until `deadline`.
bool ReadAll(int fd, std::uint8_t* data, std::size_t size,
             std::chrono::steady_clock::time_point deadline) {
  while (size > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t got = read(fd, data, size);
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = send(fd, data, size, MSG_NOSIGNAL);
    if (put <= 0) return false;
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

std::size_t Padded(std::size_t size) { return (size + 3) & ~std::size_t{3}; }

// A 16-bit field of an X connection setup, in the byte order the client chose.
std::size_t Field16(const std::uint8_t* at, bool littleEndian) {
  return littleEndian ? at[0] | (at[1] << 8) : (at[0] << 8) | at[1];
}

// A display number of our own: its lock file made as an X server makes it (so no server picks the
// number meanwhile) and the abstract socket clients try first, listening.
class TCutListener {
 public:
  ~TCutListener() {
    if (fd_ >= 0) close(fd_);
    if (!lock_.empty()) unlink(lock_.c_str());
  }
  bool Open() {
    for (int number = 200; number < 300; ++number) {
      const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
      const int lockFd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
      if (lockFd < 0) continue;
      char pid[16];
      std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(getpid()));
      const bool written = write(lockFd, pid, 11) == 11;
      close(lockFd);
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
      std::memcpy(address.sun_path + 1, name.data(), name.size());
      const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      if (written && fd >= 0 &&
          bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
          listen(fd, 4) == 0) {
        fd_ = fd;
        lock_ = lock;
        name_ = ":" + std::to_string(number);
        return true;
      }
      if (fd >= 0) close(fd);
      unlink(lock.c_str());
    }
    return false;
  }
  const std::string& Name() const { return name_; }
  // One client, waited for until `deadline`; -1 when none came.
  int Accept(std::chrono::steady_clock::time_point deadline) const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  std::string lock_;
  std::string name_;
};

// Passes a client's connection setup to the real server at `socketPath` and the server's answer
// back, so that the client believes itself connected; the caller then hangs up on it.
bool PassSetup(int client, const std::string& socketPath,
               std::chrono::steady_clock::time_point deadline) {
  std::vector<std::uint8_t> request(12);
  if (!ReadAll(client, request.data(), 12, deadline)) return false;
  const bool little = request[0] == 'l';
  const std::size_t rest =
      Padded(Field16(&request[6], little)) + Padded(Field16(&request[8], little));
  request.resize(12 + rest);
  if (!ReadAll(client, request.data() + 12, rest, deadline)) return false;
  const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath.data(),
              std::min(socketPath.size(), sizeof address.sun_path - 1));
  bool passed = false;
  if (server >= 0 &&
      connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      WriteAll(server, request.data(), request.size())) {
    std::vector<std::uint8_t> reply(8);
    if (ReadAll(server, reply.data(), 8, deadline)) {
      const std::size_t more = Field16(&reply[6], little) * 4;
      reply.resize(8 + more);
      passed = ReadAll(server, reply.data() + 8, more, deadline) && reply[0] == 1 &&
               WriteAll(client, reply.data(), reply.size());
    }
  }
  if (server >= 0) close(server);
  return passed;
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

  std::string CutDisplay() override {
    if (cut_ == nullptr) {
      auto listener = std::make_unique<TCutListener>();
      if (!listener->Open()) return {};
      cut_ = std::move(listener);
    }
    return cut_->Name();
  }

  bool ServeCutConnection() override {
    if (cut_ == nullptr) return false;
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    const int client = cut_->Accept(deadline);
    if (client < 0) return false;
    const bool passed = PassSetup(client, socket_, deadline);
    close(client);  // the hang-up: the client's next request finds the connection gone
    return passed;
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
  std::unique_ptr<TCutListener> cut_;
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
