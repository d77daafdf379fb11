#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/os/process.h"
#include "platform/os/sleep.h"
#include "tests/os/os_test_platform.h"

namespace zrv::test {

const char kPathSeparator = '/';
const char* const kDefaultRunAsAccount = "root";
const bool kNotifyProtocol = true;
const bool kHeldLockDropsText = false;

std::string ProgramFile(const std::string& name) { return name; }

std::vector<std::string> AwkwardDirectoryNames() {
  return {"two words",
          "double\"quote",
          "single'quote",
          "back\\slash",
          "dollar$HOME",
          "back`tick`",
          "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC",
          "all \" ' \\ $(x) `y` \xC3\xA9"};
}

std::string BrokenPipeDisposition() {
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) != 0) return "unknown";
  if (current.sa_handler == SIG_DFL) return "default";
  return current.sa_handler == SIG_IGN ? "ignored" : "handled";
}

bool CopyProgramInto(const std::string& source, const std::string& dir,
                     const std::string& fileName) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return false;
  return std::filesystem::copy_file(source, std::filesystem::path(dir) / fileName, error) && !error;
}

TInheritable::TInheritable() {
  // dup() gives a descriptor without close-on-exec: a plain exec would pass it on.
  number_ = static_cast<std::uint64_t>(dup(STDERR_FILENO));
}

TInheritable::~TInheritable() { close(static_cast<int>(number_)); }

bool HandleIsOpen(std::uint64_t number) { return fcntl(static_cast<int>(number), F_GETFD) != -1; }

std::string OpenDescriptors() {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return "?";
  const int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  closedir(dir);
  std::sort(fds.begin(), fds.end());
  std::string text;
  for (int fd : fds) text += (text.empty() ? "" : " ") + std::to_string(fd);
  return text;
}

int ZombieChildren() {
  const std::string self = std::to_string(getpid());
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...; comm may hold blanks and parentheses, so read after the last ')'.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    std::string ppid;
    rest >> state >> ppid;
    if (ppid == self && state == "Z") ++count;
  }
  return count;
}

bool PidExists(std::uint32_t pid) {
  return std::filesystem::exists("/proc/" + std::to_string(pid));
}

TOpenHandler::TOpenHandler(const std::string& dir, const std::string& program,
                           const std::vector<std::string>& args) {
  namespace fs = std::filesystem;
  const fs::path data = fs::path(dir) / "xdg-data";
  const fs::path config = fs::path(dir) / "xdg-config";
  fs::create_directories(data / "applications");
  fs::create_directories(config);
  std::string exec = program;
  for (const std::string& arg : args) exec += " " + arg;
  std::ofstream(data / "applications" / "zrvtest-open.desktop")
      << "[Desktop Entry]\nType=Application\nName=ZRV test opener\nExec=" << exec << " %f\n";
  std::ofstream(config / "mimeapps.list")
      << "[Default Applications]\ntext/plain=zrvtest-open.desktop\n";
  env_.push_back(std::make_unique<TScopedEnv>("XDG_DATA_HOME", data.string()));
  env_.push_back(std::make_unique<TScopedEnv>("XDG_CONFIG_HOME", config.string()));
  // xdg-open asks desktop entries only when it believes a display is there, and the desktop
  // detection must find no desktop (nor start a bus for asking).
  env_.push_back(std::make_unique<TScopedEnv>("DISPLAY", ":99"));
  env_.push_back(std::make_unique<TScopedEnv>("XDG_CURRENT_DESKTOP", "", true));
  env_.push_back(std::make_unique<TScopedEnv>("DESKTOP_SESSION", "", true));
  env_.push_back(
      std::make_unique<TScopedEnv>("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir + "/no-bus"));
}

TOpenHandler::~TOpenHandler() {
  while (!env_.empty()) env_.pop_back();  // restore in reverse order
}

namespace {

class TPosixBusWatch : public TBusWatch {
 public:
  TPosixBusWatch(std::unique_ptr<os::TChildProcess> daemon,
                 std::unique_ptr<os::TChildProcess> monitor, std::string address, std::string log)
      : daemon_(std::move(daemon)),
        monitor_(std::move(monitor)),
        address_(std::move(address)),
        log_(std::move(log)) {}
  ~TPosixBusWatch() override {
    if (monitor_) monitor_->Kill();
    if (daemon_) daemon_->Kill();
  }
  std::string Seen() const override {
    std::ifstream file(log_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  std::string Address() const override { return address_; }

 private:
  std::unique_ptr<os::TChildProcess> daemon_;
  std::unique_ptr<os::TChildProcess> monitor_;
  std::string address_;
  std::string log_;
};

bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    os::SleepMs(20);
  }
  return true;
}

}  // namespace

std::unique_ptr<TBusWatch> TBusWatch::Start(const std::string& dir) {
  const std::string socketPath = dir + "/bus";
  const std::string address = "unix:path=" + socketPath;
  auto daemon =
      os::TChildProcess::Start("dbus-daemon --session --nofork --nopidfile --address=" + address)
          .ValueOr(nullptr);
  if (daemon == nullptr || !WaitFor([&] { return std::filesystem::exists(socketPath); })) {
    return nullptr;
  }
  const std::string log = dir + "/monitor.log";
  auto monitor =
      os::TChildProcess::Start("sh -c 'exec dbus-monitor --address \"$0\" > \"$1\" 2>&1' " +
                               address + " " + log)
          .ValueOr(nullptr);
  if (monitor == nullptr) return nullptr;
  auto watch =
      std::make_unique<TPosixBusWatch>(std::move(daemon), std::move(monitor), address, log);
  // The monitor writes its own NameAcquired once it is watching.
  if (!WaitFor([&] { return watch->Seen().find("NameAcquired") != std::string::npos; })) {
    return nullptr;
  }
  return watch;
}

TWaitingSink::TWaitingSink(const std::string& dir) {
  const std::string path = dir + "/sink.fifo";
  if (mkfifo(path.c_str(), 0600) == 0) path_ = path;
}

TWaitingSink::~TWaitingSink() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
  if (!path_.empty()) unlink(path_.c_str());
}

bool TWaitingSink::Written() {
  const int reader = handle_ >= 0 ? static_cast<int>(handle_)
                                  : open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  char byte;
  const bool written = reader >= 0 && read(reader, &byte, 1) > 0;
  if (reader >= 0 && reader != handle_) close(reader);
  return written;
}

void TWaitingSink::Release() {
  // A reader that stays: a writer waiting in open goes on, and its write has somewhere to go.
  if (handle_ < 0) handle_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

TFileLockHolder::TFileLockHolder(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  handle_ = fd;
  held_ = flock(fd, LOCK_EX | LOCK_NB) == 0;
}

TFileLockHolder::~TFileLockHolder() {
  Release();
  if (handle_ != -1) close(static_cast<int>(handle_));
}

void TFileLockHolder::Release() {
  if (!held_) return;
  flock(static_cast<int>(handle_), LOCK_UN);
  held_ = false;
}

}  // namespace zrv::test
