#include "tests/support/test_support.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/app/app.h"
#include "platform/os/sleep.h"
#include "platform/os/user.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace zrv::test {

#ifdef _WIN32
constexpr char kSep = '\\';

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
#else
constexpr char kSep = '/';

bool UnderWine() { return false; }
#endif

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // One last check after the deadline, so a condition that came true during the final wait still
    // counts.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    Application().ProcessMessages();
    Application().WaitForRequest(std::chrono::milliseconds(2));
  }
  return true;
}

void PumpFor(std::chrono::milliseconds span) {
  auto deadline = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < deadline) {
    Application().ProcessMessages();
    Application().WaitForRequest(std::chrono::milliseconds(2));
  }
}

bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    os::SleepMs(20);
  }
  return true;
}

std::string BinDir() {
  const char* dir = std::getenv("ZRV_BIN_DIR");
  if (dir != nullptr && *dir != '\0') {
    std::string d = dir;
#ifdef _WIN32
    // ctest hands over a Unix path under Wine, which maps the root file system to drive Z:, and
    // a path with forward slashes on Windows: both in the system's own spelling.
    if (!d.empty() && d.front() == '/') d = "Z:" + d;
    for (char& c : d)
      if (c == '/') c = '\\';
    if (d.back() != '\\') d += '\\';
#else
    if (d.back() != '/') d += '/';
#endif
    return d;
  }
  return std::string(".") + (kSep);
}

std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  // Taken once, at the first call, so later names differ only by prefix and counter: with stamp
  // 4821, "p" gives "p4821_0", then "p4821_1".
  static const unsigned stamp =
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
  return prefix + std::to_string(stamp) + "_" + std::to_string(counter++);
}

std::string& ProgramFileName() {
  static std::string name;
  return name;
}

void SetProgramPath(const std::string& argv0) {
  // Accepts both separators: "build/unit" is stored as "unit", or as "unit.exe" on Windows.
  std::size_t cut = argv0.find_last_of("/\\");
  std::string name = cut == std::string::npos ? argv0 : argv0.substr(cut + 1);
#ifdef _WIN32
  if (name.size() < 4 || name.substr(name.size() - 4) != ".exe") name += ".exe";
#endif
  ProgramFileName() = name;
}

std::string TouchCommandLine(const std::string& markerPath, const std::string& args, int delayMs) {
  std::string line = "\"" + os::ExeDirectory() + ProgramFileName() + "\"";
  // The delay has to precede --touch, because main looks for it only in the first argument and
  // then shifts.
  if (delayMs > 0) line += " --touch-after=" + std::to_string(delayMs);
  // Quotes enclose the whole switch, so a path with blanks stays one argument; `args` is left
  // unquoted and splits at its blanks.
  line += " \"--touch=" + markerPath + "\"";
  if (!args.empty()) line += " " + args;
  return line;
}

std::string TempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() / UniqueName(name)).string();
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // Binary mode can leave the "\r" of a Windows line break in place.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

void RemoveFile(const std::string& path) {
  std::error_code ignored;
  // The error_code overload reports failure without throwing, so a missing file is no error.
  std::filesystem::remove(path, ignored);
}

}  // namespace zrv::test
