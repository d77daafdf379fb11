// Linux part of the harness: process figures from /proc.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench/harness.h"

namespace zrv::bench {

namespace {

// Fields 14 and 15 of /proc/<pid>/stat (utime, stime) in clock ticks, as milliseconds.
bool StatCpuMs(const std::string& dir, double& cpuMs) {
  std::ifstream file(dir + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      cpuMs =
          static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
      return true;
    }
  }
  return false;
}

// Sum of the first field of every thread's schedstat (time on a CPU, nanoseconds), or -1.
double SchedCpuMs(const std::string& dir) {
  std::error_code error;
  double totalNs = 0;
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator(dir + "/task", error)) {
    std::ifstream file(task.path() / "schedstat");
    unsigned long long ns = 0;
    if (file >> ns) {
      totalNs += static_cast<double>(ns);
      any = true;
    }
  }
  return any ? totalNs / 1e6 : -1;
}

std::uint64_t StatusKb(const std::string& dir, const std::string& key) {
  std::ifstream file(dir + "/status");
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
  }
  return 0;
}

TProcessUsage QueryDir(const std::string& dir) {
  TProcessUsage usage;
  if (!StatCpuMs(dir, usage.cpuMs)) return usage;
  usage.preciseCpuMs = SchedCpuMs(dir);
  usage.rssBytes = StatusKb(dir, "VmRSS") * 1024;
  usage.peakRssBytes = StatusKb(dir, "VmHWM") * 1024;
  usage.ok = true;
  return usage;
}

}  // namespace

const char* PlatformName() { return "linux"; }

const char* ExeSuffix() { return ""; }

void SetEnv(const std::string& name, const std::string& value) {
  if (value.empty()) {
    unsetenv(name.c_str());
  } else {
    setenv(name.c_str(), value.c_str(), 1);
  }
}

TProcessUsage QueryProcess(std::uint32_t process) {
  return QueryDir("/proc/" + std::to_string(process));
}

TProcessUsage QuerySelf() { return QueryDir("/proc/self"); }

namespace {
std::FILE* out = nullptr;
}  // namespace

std::FILE* Out() { return out != nullptr ? out : stdout; }

void QuietChildren() {
  if (out != nullptr) return;
  std::fflush(stdout);
  const int own = dup(STDOUT_FILENO);
  const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (own < 0 || nowhere < 0) return;
  fcntl(own, F_SETFD, FD_CLOEXEC);
  out = fdopen(own, "w");
  dup2(nowhere, STDOUT_FILENO);
  close(nowhere);
}

void DisableCoreFiles() {
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

}  // namespace zrv::bench
