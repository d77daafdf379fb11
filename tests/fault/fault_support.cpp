/*
 * Takes its readings from /proc by process id, fresh on each call and with no shared state, so a
 * test can compare an early value with a later one.
 */
#include <fstream>
#include <sstream>

#include "tests/fault/fault_fixture.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

namespace zrv::test {

#ifndef _WIN32

unsigned long SelfId() { return static_cast<unsigned long>(getpid()); }

std::optional<int> DescriptorCount(unsigned long pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return std::nullopt;
  int n = 0;
  while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.' ? 1 : 0;
  closedir(dir);
  return n;
}

std::optional<long> ResidentKiB(unsigned long pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) != 0) continue;
    // Parsing starts right after the field, so it must include the colon: "VmRSS:   5120 kB" gives
    // 5120.
    std::istringstream value(line.substr(std::string(field).size()));
    long kib = 0;
    if (value >> kib) return kib;
  }
  return std::nullopt;
}

#else

unsigned long SelfId() { return GetCurrentProcessId(); }
// Empty results make the restart test skip its descriptor and memory limits here.
std::optional<int> DescriptorCount(unsigned long) { return std::nullopt; }
std::optional<long> ResidentKiB(unsigned long, const char*) { return std::nullopt; }

#endif

}  // namespace zrv::test
