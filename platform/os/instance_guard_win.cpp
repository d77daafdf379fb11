// Win32 backend of the instance guard: a named paging-file mapping.
#include <windows.h>

#include "platform/os/handle_win.h"
#include "platform/os/instance_guard.h"

namespace zrv::os {

namespace {

constexpr DWORD kGuardMappingSize = 32;

class TWinInstanceGuard : public TInstanceGuard {
 public:
  explicit TWinInstanceGuard(THandle mapping) : mapping_(std::move(mapping)) {}

 private:
  THandle mapping_;  // the named mapping exists while any holder keeps a handle to it
};

}  // namespace

std::unique_ptr<TInstanceGuard> TInstanceGuard::Create(const std::string& name,
                                                       bool& alreadyExists) {
  THandle mapping(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0,
                                     kGuardMappingSize, name.c_str()));
  alreadyExists = mapping.Valid() && GetLastError() == ERROR_ALREADY_EXISTS;
  return std::make_unique<TWinInstanceGuard>(std::move(mapping));
}

}  // namespace zrv::os
