// Windows probes of a pipe name that use nothing but the system (the idle floor links them alone).
#include <windows.h>

#include "platform/os/handle_win.h"
#include "tests/support/raw_peer.h"

namespace zrv::test {

bool RawConnectOnce(const std::string& name, TPipePlace /*place*/) {
  const os::THandle pipe(CreateFileA(
      ("\\\\.\\pipe\\" + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
      FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  return pipe.Valid();
}

bool PipeExists(const std::string& name, TPipePlace /*place*/) {
  if (WaitNamedPipeA(("\\\\.\\pipe\\" + name).c_str(), 1)) return true;
  const DWORD error = GetLastError();
  return error != ERROR_FILE_NOT_FOUND && error != ERROR_BAD_PATHNAME;
}

}  // namespace zrv::test
