// windows.h first: tlhelp32.h builds on it.
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include "platform/os/handle_win.h"
#include "tests/support/resources.h"

namespace zrv::test {

TResources CurrentResources() {
  TResources resources;
  const DWORD self = GetCurrentProcessId();
  const os::THandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  if (snapshot && Thread32First(snapshot.Get(), &entry)) {
    do {
      if (entry.th32OwnerProcessID == self) resources.threads.insert(entry.th32ThreadID);
      entry.dwSize = sizeof entry;
    } while (Thread32Next(snapshot.Get(), &entry));
  }
  DWORD count = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &count)) resources.handleCount = count;
  return resources;
}

void StartProcessWideThreads() {}

}  // namespace zrv::test
