// Win32 backend of appending to files.
#include <windows.h>

#include "platform/os/files.h"
#include "platform/os/handle_win.h"

namespace zrv::os {

bool AppendToFile(const std::string& path, std::string_view text) {
  THandle file(CreateFileA(path.c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  // A pipe, console or device is never written to: a write there could wait for its reader.
  if (!file || GetFileType(file.Get()) != FILE_TYPE_DISK) return false;
  // Writers of one file take turns on a lock at a byte no data reaches, so each write lands
  // whole at the end even where append-only access does not make it atomic.
  OVERLAPPED lockAt{};
  lockAt.Offset = 0xFFFFFFFF;
  lockAt.OffsetHigh = 0x7FFFFFFF;
  if (!LockFileEx(file.Get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &lockAt)) return false;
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
