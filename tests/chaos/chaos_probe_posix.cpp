// Linux part of the chaos probe: /proc/<pid> and signals.
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/chaos/chaos_probe.h"

namespace zrv::chaos {
namespace {

namespace fs = std::filesystem;

// A number field of a status file ("VmRSS:", "Threads:", "voluntary_ctxt_switches:").
std::optional<long> StatusField(const fs::path& status, const std::string& field) {
  std::ifstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) != 0) continue;
    std::istringstream value(line.substr(field.size()));
    long number = 0;
    if (value >> number) return number;
  }
  return std::nullopt;
}

std::optional<long> CountEntries(const fs::path& dir) {
  std::error_code error;
  long n = 0;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) ++n;
  if (error && n == 0) return std::nullopt;
  return n;
}

// The parent pid of /proc/<pid>/stat (field 4, after the command name in parentheses).
std::optional<unsigned long> ParentOf(const fs::path& stat) {
  std::ifstream in(stat);
  std::string text;
  try {
    // The process can end while its file is read: the read then fails (ESRCH) by an exception
    // of the stream buffer, which the iterator does not catch.
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return std::nullopt;
  }
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string state;
  unsigned long parent = 0;
  if (fields >> state >> parent) return parent;
  return std::nullopt;
}

long CountChildren(unsigned long pid) {
  std::error_code error;
  long n = 0;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    n += ParentOf(it->path() / "stat") == pid ? 1 : 0;
  }
  return n;
}

std::optional<double> VoluntarySwitches(const fs::path& dir) {
  std::error_code error;
  double total = 0;
  bool any = false;
  for (fs::directory_iterator it(dir / "task", error), end; !error && it != end;
       it.increment(error)) {
    if (auto n = StatusField(it->path() / "status", "voluntary_ctxt_switches:")) {
      total += static_cast<double>(*n);
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return total;
}

}  // namespace

TAgentFigures Measure(unsigned long pid) {
  const fs::path dir = "/proc/" + std::to_string(pid);
  TAgentFigures figures;
  figures.threads = StatusField(dir / "status", "Threads:");
  figures.descriptors = CountEntries(dir / "fd");
  figures.children = CountChildren(pid);
  figures.memoryKiB = StatusField(dir / "status", "VmRSS:");
  figures.residentKiB = figures.memoryKiB;
  figures.wakeUps = VoluntarySwitches(dir);
  return figures;
}

bool StopProcess(unsigned long pid) { return kill(static_cast<pid_t>(pid), SIGSTOP) == 0; }

bool ContinueProcess(unsigned long pid) { return kill(static_cast<pid_t>(pid), SIGCONT) == 0; }

void NoCoreFiles() {
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

bool InstallProgram(const std::string& from, const std::string& to) {
  // Whole or not at all: a retry that finds a half-copied program would run it.
  const std::string part = to + ".part";
  std::error_code error;
  fs::copy_file(from, part, fs::copy_options::overwrite_existing, error);
  if (!error) fs::permissions(part, fs::perms::owner_all, fs::perm_options::add, error);
  if (!error) fs::rename(part, to, error);
  return !error;
}

}  // namespace zrv::chaos
