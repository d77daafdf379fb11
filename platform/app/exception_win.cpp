// Windows: code addresses are located by the module that holds them.
#include <windows.h>

#include "platform/app/exception.h"

namespace zrv {

namespace {

std::string ModuleFileName(HMODULE module) {
  char path[MAX_PATH] = {};
  DWORD n = GetModuleFileNameA(module, path, MAX_PATH);
  std::string full(path, n);
  std::size_t slash = full.find_last_of("\\/");
  return slash == std::string::npos ? full : full.substr(slash + 1);
}

}  // namespace

void LocateCode(const void* address, std::string& moduleName, std::uintptr_t& offset) {
  HMODULE module = nullptr;
  if (address != nullptr && GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                                   GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                               static_cast<LPCSTR>(address), &module)) {
    moduleName = ModuleFileName(module);
    offset = reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(module);
    return;
  }
  moduleName = ModuleFileName(nullptr);
  offset = 0;
}

}  // namespace zrv
