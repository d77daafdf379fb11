// Win32 backend: user name, own directory, instance guard, appending to files.
#include <windows.h>

#include <vector>

#include "platform/os/handle_win.h"
#include "platform/os/os.h"
#include "platform/os/os_internal.h"

namespace zrv::os {

namespace {

constexpr DWORD kUserNameBuffer = 256;
constexpr DWORD kGuardMappingSize = 32;

class TWinInstanceGuard : public TInstanceGuard {
 public:
  explicit TWinInstanceGuard(THandle mapping) : mapping_(std::move(mapping)) {}

 private:
  THandle mapping_;  // the named mapping exists while any holder keeps a handle to it
};

}  // namespace

const char* internal::DefaultRunAsAccount() { return "SYSTEM"; }

std::string UserName() {
  char buffer[kUserNameBuffer];
  DWORD size = kUserNameBuffer;
  if (!GetUserNameA(buffer, &size)) return "";
  return buffer;
}

std::string ExeDirectory() {
  std::vector<char> buffer(MAX_PATH);
  for (;;) {
    DWORD length = GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return "";
    if (length < buffer.size()) {
      std::string path(buffer.data(), length);
      return path.substr(0, path.rfind('\\') + 1);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::unique_ptr<TInstanceGuard> TInstanceGuard::Create(const std::string& name,
                                                       bool& alreadyExists) {
  THandle mapping(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0,
                                     kGuardMappingSize, name.c_str()));
  alreadyExists = mapping.Valid() && GetLastError() == ERROR_ALREADY_EXISTS;
  return std::make_unique<TWinInstanceGuard>(std::move(mapping));
}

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
