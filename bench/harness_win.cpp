// Windows part of the harness: process figures from GetProcessTimes and GetProcessMemoryInfo.
// windows.h first: psapi.h builds on it.
// clang-format off
#include <windows.h>
#include <psapi.h>
// clang-format on

#include <cstdlib>

#include "bench/harness.h"

namespace zrv::bench {

namespace {

double FileTimeMs(const FILETIME& time) {
  ULARGE_INTEGER value;
  value.LowPart = time.dwLowDateTime;
  value.HighPart = time.dwHighDateTime;
  return static_cast<double>(value.QuadPart) / 10000.0;  // 100 ns units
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
  return usage;
}

}  // namespace

const char* PlatformName() { return "windows"; }

const char* ExeSuffix() { return ".exe"; }

void SetEnv(const std::string& name, const std::string& value) {
  // _putenv_s with an empty value removes the variable.
  _putenv_s(name.c_str(), value.c_str());
}

TProcessUsage QueryProcess(std::uint32_t process) {
  return QueryHandle(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(process)));
}

TProcessUsage QuerySelf() { return QueryHandle(GetCurrentProcess()); }

std::FILE* Out() { return stdout; }

void QuietChildren() {}

void DisableCoreFiles() {}

}  // namespace zrv::bench
