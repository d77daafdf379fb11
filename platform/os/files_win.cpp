// Win32 backend of appending to files.
#include <windows.h>

#include <mutex>

#include "platform/os/files.h"
#include "platform/os/handle_win.h"

namespace zrv::os {

namespace {

// How long a writer waits for the lock byte: a few tries a millisecond apart, then the text is
// dropped. Any account that can read a shared file can hold that byte for as long as it likes;
// a writer that waited for it (LockFileEx without LOCKFILE_FAIL_IMMEDIATELY) would be held
// with it, and the agent's main thread writes traces.
constexpr int kLockTries = 4;
constexpr DWORD kLockPauseMs = 1;

// This process's writers take turns here first, so that the bounded tries above only ever meet
// other processes: a thread of ours holds the lock byte for one write and never waits with it.
std::mutex& WritersOfThisProcess() {
  static std::mutex writers;
  return writers;
}

bool TryLockByte(HANDLE file, OVERLAPPED& lockAt) {
  for (int i = 0; i < kLockTries; ++i) {
    if (i > 0) Sleep(kLockPauseMs);
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &lockAt)) {
      return true;
    }
    if (GetLastError() != ERROR_LOCK_VIOLATION) return false;  // not a holder: no point waiting
  }
  return false;
}

}  // namespace

bool AppendToFile(const std::string& path, std::string_view text) {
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
  if (!TryLockByte(file.Get(), lockAt)) return false;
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
