// Windows part of the chaos probe: tool help snapshots for threads and children,
// GetProcessMemoryInfo for memory, NtSuspendProcess / NtResumeProcess for the stop. Under Wine the
// wake-ups come from the Linux process that runs the program (its /proc through Z:\proc), as in
// the idle benchmark; Wine gives no handle count of another process.
// windows.h first: psapi.h and tlhelp32.h build on it.
// clang-format off
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
// clang-format on

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "tests/chaos/chaos_probe.h"
#include "tests/support/windows_native_win.h"

namespace zrv::chaos {
namespace {

namespace fs = std::filesystem;

struct THandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};
using THandle = std::unique_ptr<void, THandleCloser>;

THandle OpenAgent(unsigned long pid, DWORD rights) {
  return THandle(OpenProcess(rights, FALSE, static_cast<DWORD>(pid)));
}

using test::UnderWine;

// Threads whose owner is `pid`, and processes whose parent is `pid`, in one snapshot each.
std::optional<long> CountThreads(unsigned long pid) {
  THandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) return std::nullopt;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  long n = 0;
  for (BOOL more = Thread32First(snapshot.get(), &entry); more;
       more = Thread32Next(snapshot.get(), &entry)) {
    n += entry.th32OwnerProcessID == pid ? 1 : 0;
  }
  return n;
}

std::optional<long> CountChildren(unsigned long pid) {
  THandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) return std::nullopt;
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  long n = 0;
  for (BOOL more = Process32First(snapshot.get(), &entry); more;
       more = Process32Next(snapshot.get(), &entry)) {
    n += entry.th32ParentProcessID == pid && entry.th32ProcessID != pid ? 1 : 0;
  }
  return n;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  try {
    // A file of a process that ends meanwhile fails to read by an exception of the buffer.
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return "";
  }
}

bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, a.data(), static_cast<int>(a.size()),
                        b.data(), static_cast<int>(b.size())) == CSTR_EQUAL;
}

// Under Wine: the sum of voluntary_ctxt_switches of the Linux process whose command line starts
// with the program's image path (the chaos run starts one agent at a time).
std::optional<double> WineWakeUps(HANDLE process) {
  char image[MAX_PATH];
  DWORD size = sizeof image;
  if (!QueryFullProcessImageNameA(process, 0, image, &size)) return std::nullopt;
  const std::string program(image, size);
  std::error_code error;
  for (fs::directory_iterator it("Z:\\proc", error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = ReadAll(it->path() / "cmdline");
    if (!SameText(cmdline.substr(0, cmdline.find('\0')), program)) continue;
    double total = 0;
    bool any = false;
    std::error_code taskError;
    for (fs::directory_iterator task(it->path() / "task", taskError), last;
         !taskError && task != last; task.increment(taskError)) {
      std::istringstream status(ReadAll(task->path() / "status"));
      std::string line;
      static const std::string kKey = "voluntary_ctxt_switches:";
      while (std::getline(status, line)) {
        if (line.rfind(kKey, 0) != 0) continue;
        total += std::stod(line.substr(kKey.size()));
        any = true;
      }
    }
    if (any) return total;
  }
  return std::nullopt;
}

using TNtProcessCall = LONG(NTAPI*)(HANDLE);

bool CallNt(const char* name, unsigned long pid) {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  auto call =
      reinterpret_cast<TNtProcessCall>(reinterpret_cast<void*>(GetProcAddress(ntdll, name)));
  if (call == nullptr) return false;
  THandle process = OpenAgent(pid, PROCESS_SUSPEND_RESUME);
  return process != nullptr && call(process.get()) >= 0;
}

}  // namespace

TAgentFigures Measure(unsigned long pid) {
  TAgentFigures figures;
  figures.threads = CountThreads(pid);
  figures.children = CountChildren(pid);
  THandle process = OpenAgent(pid, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ);
  if (process == nullptr) return figures;
  DWORD handles = 0;
  if (GetProcessHandleCount(process.get(), &handles) && handles > 0 && !UnderWine()) {
    figures.descriptors = static_cast<long>(handles);
  }
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  if (K32GetProcessMemoryInfo(process.get(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof counters)) {
    // Wine reports no private bytes (0): there the working set stands in.
    const SIZE_T bytes =
        counters.PrivateUsage != 0 ? counters.PrivateUsage : counters.WorkingSetSize;
    figures.memoryKiB = static_cast<long>(bytes / 1024);
    figures.residentKiB = static_cast<long>(counters.WorkingSetSize / 1024);
  }
  if (UnderWine()) figures.wakeUps = WineWakeUps(process.get());
  return figures;
}

bool StopProcess(unsigned long pid) { return CallNt("NtSuspendProcess", pid); }

bool ContinueProcess(unsigned long pid) { return CallNt("NtResumeProcess", pid); }

void NoCoreFiles() {}

bool InstallProgram(const std::string& from, const std::string& to) {
  // Whole or not at all: a retry that finds a half-copied program would run it.
  const std::string part = to + ".part";
  return CopyFileA(from.c_str(), part.c_str(), FALSE) &&
         MoveFileExA(part.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING);
}

}  // namespace zrv::chaos
