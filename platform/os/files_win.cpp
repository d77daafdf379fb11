// Win32 backend of appending to files.
#include <windows.h>

#include <chrono>
#include <mutex>

#include "platform/os/files.h"
#include "platform/os/handle_win.h"

namespace zrv::os {

namespace {

// The lock byte is tried this often at least, a millisecond apart, however short the patience.
constexpr int kMinLockTries = 4;
constexpr DWORD kLockPauseMs = 1;

// This process's writers take turns here first, so that the bounded tries above only ever meet
// other processes: a thread of ours holds the lock byte for one write and never waits with it.
std::mutex& WritersOfThisProcess() {
  static std::mutex writers;
  return writers;
}

// Takes the lock byte without ever waiting in the system for it (a holder may keep it as long as
// it likes): tries until `patience` has passed, and at least kMinLockTries times.
bool TryLockByte(HANDLE file, OVERLAPPED& lockAt, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (int i = 0;; ++i) {
    if (i > 0) Sleep(kLockPauseMs);
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &lockAt)) {
      return true;
    }
    if (GetLastError() != ERROR_LOCK_VIOLATION) return false;  // not a holder: no point waiting
    if (i + 1 >= kMinLockTries && std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace

bool AppendToFile(const std::string& path, std::string_view text,
                  std::chrono::milliseconds lockPatience) {
  THandle file(CreateFileA(path.c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  // A pipe, console or device is never written to: a write there could wait for its reader.
  if (!file || GetFileType(file.Get()) != FILE_TYPE_DISK) return false;
  // Writers of one file take turns on a lock at a byte no data reaches, so each write lands
  // whole at the end even where append-only access does not make it atomic.
  OVERLAPPED lockAt{};
  lockAt.Offset = static_cast<DWORD>(kAppendLockOffset);
  lockAt.OffsetHigh = static_cast<DWORD>(kAppendLockOffset >> 32);
  std::lock_guard<std::mutex> turn(WritersOfThisProcess());
  if (!TryLockByte(file.Get(), lockAt, lockPatience)) return false;
  LARGE_INTEGER none{};
  DWORD written = 0;
  const bool ok =
      SetFilePointerEx(file.Get(), none, nullptr, FILE_END) &&
      WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
      written == text.size();
  UnlockFileEx(file.Get(), 0, 1, 0, &lockAt);
  return ok;
}

}  // namespace zrv::os
