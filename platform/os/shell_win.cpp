// Windows backend of shell.h: ShellExecuteA with COM initialised for the call, as the shell asks.
#include <objbase.h>
#include <shellapi.h>
#include <windows.h>

#include <string>

#include "platform/os/shell.h"

namespace zrv::os {
namespace {

// COM set up for the calling thread for as long as this lives, as the shell's verbs may need it.
class TComScope {
 public:
  TComScope()
      : initialized_(
            SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {
  }
  ~TComScope() {
    if (initialized_) CoUninitialize();
  }
  TComScope(const TComScope&) = delete;
  TComScope& operator=(const TComScope&) = delete;

 private:
  bool initialized_;
};

}  // namespace

bool ShellOpen(const std::string& target) {
  TComScope com;
  HINSTANCE result =
      ShellExecuteA(nullptr, "open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  return reinterpret_cast<INT_PTR>(result) > 32;
}

}  // namespace zrv::os
