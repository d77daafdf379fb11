// Windows part of the harness: process figures from GetProcessTimes and GetProcessMemoryInfo.
// windows.h first: psapi.h builds on it.
// clang-format off
#include <windows.h>
#include <psapi.h>
// clang-format on

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/harness.h"
#include "tests/support/windows_native_win.h"

namespace zrv::bench {

namespace {

double FileTimeMs(const FILETIME& time) {
  ULARGE_INTEGER value;
  value.LowPart = time.dwLowDateTime;
  value.HighPart = time.dwHighDateTime;
  return static_cast<double>(value.QuadPart) / 10000.0;  // 100 ns units
}

// Wine runs each Windows process as a Linux process; its /proc is reachable at Z:\proc.
constexpr char kProc[] = "Z:\\proc";
constexpr double kLinuxTicksPerSecond = 100;  // USER_HZ on every Linux Wine runs on

using test::UnderWine;

// The whole file, or what could be read of it: some /proc files fail part-way (EINVAL), and
// processes vanish while they are looked at.
std::string ReadAll(const std::filesystem::path& path) {
  try {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return "";
  }
}

// The /proc directory of the first Linux process for which `matches(pid directory)` holds.
template <typename TMatch>
std::string FindProc(const TMatch& matches) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(kProc, error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (matches(entry.path())) return entry.path().string();
  }
  return "";
}

bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, a.data(), static_cast<int>(a.size()),
                        b.data(), static_cast<int>(b.size())) == CSTR_EQUAL;
}

// Under Wine the system gives no CPU times for other processes: read them from the Linux
// process whose command line starts with the same program (each benchmark program runs once).
TProcessUsage WineProcUsage(HANDLE process) {
  char image[MAX_PATH];
  DWORD size = sizeof image;
  if (!QueryFullProcessImageNameA(process, 0, image, &size)) return TProcessUsage();
  const std::string program(image, size);
  const std::string dir = FindProc([&](const std::filesystem::path& pid) {
    const std::string cmdline = ReadAll(pid / "cmdline");
    return SameText(cmdline.substr(0, cmdline.find('\0')), program);
  });
  return dir.empty() ? TProcessUsage() : ProcUsage(dir, kLinuxTicksPerSecond);
}

TProcessUsage QueryHandle(HANDLE process) {
  TProcessUsage usage;
  FILETIME created, ended, kernel, user;
  if (!GetProcessTimes(process, &created, &ended, &kernel, &user)) return usage;
  usage.cpuMs = FileTimeMs(kernel) + FileTimeMs(user);
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (K32GetProcessMemoryInfo(process, &counters, sizeof counters)) {
    usage.rssBytes = counters.WorkingSetSize;
    usage.peakRssBytes = counters.PeakWorkingSetSize;
  }
  usage.ok = true;
  if (process != GetCurrentProcess() && UnderWine()) {
    // CPU from the Linux side (unix RSS is left out: the working set is what Windows reports).
    const TProcessUsage linux = WineProcUsage(process);
    if (!linux.ok) return TProcessUsage();
    usage.cpuMs = linux.cpuMs;
    usage.preciseCpuMs = linux.preciseCpuMs;
    usage.wakeUps = linux.wakeUps;
  }
  return usage;
}

}  // namespace

const char* PlatformName() { return "windows"; }

const char* ExeSuffix() { return ".exe"; }

TProcessUsage QueryProcess(std::uint32_t process) {
  return QueryHandle(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(process)));
}

TProcessUsage QuerySelf() { return QueryHandle(GetCurrentProcess()); }

TProcessUsage QueryWineServer() {
  if (!UnderWine() || GetEnv("WINEPREFIX").empty()) return TProcessUsage();
  // Ours is the one started for this prefix: its environment names the prefix.
  const std::string prefix = "WINEPREFIX=" + GetEnv("WINEPREFIX");
  const std::string dir = FindProc([&](const std::filesystem::path& pid) {
    const std::string cmdline = ReadAll(pid / "cmdline");
    if (cmdline.find("wineserver") == std::string::npos) return false;
    const std::string environment = ReadAll(pid / "environ");
    return environment.find(prefix + '\0') != std::string::npos;
  });
  return dir.empty() ? TProcessUsage() : ProcUsage(dir, kLinuxTicksPerSecond);
}

std::FILE* Out() { return stdout; }

void QuietChildren() {}

void DisableCoreFiles() {}

}  // namespace zrv::bench
