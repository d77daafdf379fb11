#include "common/ZRVCommon.h"

#include "platform/os/process.h"
#include "platform/os/shell.h"
#include "platform/os/user.h"

namespace zrv {

std::string CurrentUserName() { return os::UserName(); }

bool LaunchCommandLine(const std::string& commandLine) {
  // The started program is not ours to watch: dropping the handle leaves it running.
  if (os::TChildProcess::Start(commandLine)) return true;
  return os::ShellOpen(commandLine);
}

}  // namespace zrv
