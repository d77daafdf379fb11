// windows.h first: tlhelp32.h builds on it.
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <algorithm>
#include <vector>

#include "platform/os/handle_win.h"
#include "tests/support/resources.h"

namespace zrv::test {
namespace {

// Handles of this process in the system's handle table (NtQuerySystemInformation,
// SystemHandleInformation); 0 when it cannot be read.
unsigned long HandlesInSystemTable() {
  struct TEntry {
    ULONG ownerPid;
    BYTE objectType;
    BYTE flags;
    USHORT handle;
    PVOID object;
    ACCESS_MASK access;
  };
  struct TTable {
    ULONG count;
    TEntry entries[1];
  };
  using TQuery = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
  static const auto query = reinterpret_cast<TQuery>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return 0;
  std::vector<BYTE> buffer(1 << 16);
  for (;;) {
    ULONG needed = 0;
    const LONG status = query(16, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status == static_cast<LONG>(0xC0000004)) {  // STATUS_INFO_LENGTH_MISMATCH
      buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed + 4096));
      continue;
    }
    if (status != 0) return 0;
    break;
  }
  const auto* table = reinterpret_cast<const TTable*>(buffer.data());
  const ULONG self = GetCurrentProcessId();
  unsigned long count = 0;
  for (ULONG i = 0; i < table->count; ++i) count += table->entries[i].ownerPid == self ? 1 : 0;
  return count;
}

// Whether the thread has not ended yet (a snapshot may still list a thread that has).
bool Running(DWORD id) {
  const os::THandle thread(OpenThread(SYNCHRONIZE, FALSE, id));
  return thread && WaitForSingleObject(thread.Get(), 0) == WAIT_TIMEOUT;
}

// The file name of the module a thread started in (its Win32 start address); empty when unknown.
std::string StartModule(DWORD id) {
  using TQuery = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  static const auto query = reinterpret_cast<TQuery>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread")));
  const os::THandle thread(OpenThread(THREAD_QUERY_INFORMATION, FALSE, id));
  PVOID start = nullptr;
  if (query == nullptr || !thread ||
      query(thread.Get(), 9, &start, sizeof start, nullptr) !=
          0) {  // ThreadQuerySetWin32StartAddress
    return "";
  }
  HMODULE module = nullptr;
  char path[MAX_PATH] = {};
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCSTR>(start), &module) ||
      GetModuleFileNameA(module, path, sizeof path) == 0) {
    return "";
  }
  const char* name = path;
  for (const char* c = path; *c != 0; ++c)
    if (*c == '\\' || *c == '/') name = c + 1;
  return name;
}

// Whether the thread was started through the C run-time (_beginthreadex: every std::thread and
// TThread of ours starts at its entry). The threads the system and the run-time start for
// themselves, once per process and kept (Wine starts some lazily, at first use of what needs
// them), start elsewhere and are not counted.
bool StartedByTheRuntime(DWORD id) {
  const std::string module = StartModule(id);
  return lstrcmpiA(module.c_str(), "msvcrt.dll") == 0 ||
         lstrcmpiA(module.c_str(), "ucrtbase.dll") == 0;
}

}  // namespace

TResources CurrentResources() {
  TResources resources;
  const DWORD self = GetCurrentProcessId();
  const os::THandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  if (snapshot && Thread32First(snapshot.Get(), &entry)) {
    do {
      if (entry.th32OwnerProcessID == self && Running(entry.th32ThreadID) &&
          StartedByTheRuntime(entry.th32ThreadID)) {
        resources.threads.insert(entry.th32ThreadID);
      }
      entry.dwSize = sizeof entry;
    } while (Thread32Next(snapshot.Get(), &entry));
  }
  DWORD count = 0;
  // Wine answers 0 here; its system handle table has the count.
  if (!GetProcessHandleCount(GetCurrentProcess(), &count) || count == 0) {
    count = HandlesInSystemTable();
  }
  resources.handleCount = count;
  return resources;
}

void StartProcessWideThreads() {}

}  // namespace zrv::test
