#include <windows.h>

#include "platform/os/handle_win.h"
#include "tools/runas_sim/name_probe.h"

namespace runas_sim {

std::string PlaceProblem() { return ""; }  // a pipe's place is its name alone

TNameState ProbePipeName(const std::string& name) {
  const std::string path = "\\\\.\\pipe\\" + name;
  zrv::os::THandle pipe(CreateNamedPipeA(
      path.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 0,
      0, nullptr));
  if (pipe) return TNameState::Free;  // closing the only instance removes the name again
  return GetLastError() == ERROR_ACCESS_DENIED ? TNameState::Taken : TNameState::Unknown;
}

}  // namespace runas_sim
