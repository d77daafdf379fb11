// Windows backend of shell.h: ShellExecuteExA with COM initialised for the call, as the shell asks.
// SEE_MASK_NOASYNC: the calling thread (a launcher) ends right after the call, and without it an
// open carried out through DDE may never happen. SEE_MASK_FLAG_NO_UI, as ShellExecuteA itself
// passes it: a failure is the shell's error code in hInstApp (SE_ERR_*), never a message box
// that would hold the launcher thread, and with it the agent's shutdown, until someone closes it.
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
  SHELLEXECUTEINFOA info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = "open";
  info.lpFile = target.c_str();
  info.nShow = SW_SHOWNORMAL;
  ShellExecuteExA(&info);
  return reinterpret_cast<INT_PTR>(info.hInstApp) > 32;
}

}  // namespace zrv::os
