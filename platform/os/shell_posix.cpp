// Linux backend of shell.h: xdg-open, started and waited for with the process backend's calls
// (spawn_posix.h).
#include <sys/wait.h>

#include <new>
#include <optional>
#include <string>

#include "platform/os/fd_posix.h"
#include "platform/os/shell.h"
#include "platform/os/spawn_posix.h"

namespace zrv::os {

bool ShellOpen(const std::string& target) {
  // xdg-open takes every argument beginning with '-' for an option and knows no "--".
  const std::string document = target.starts_with("-") ? "./" + target : target;
  const TResult<pid_t> started = spawn::Spawn({"xdg-open", document}, "", {});
  if (!started) return false;
  const pid_t pid = started.Value();
  TFd pidFd = spawn::OpenPidFd(pid);
  const std::optional<int> status = spawn::WaitExited(pid, pidFd, kShellOpenWaitMs);
  if (!status) {
    // Still running: the desktop runs the viewer in the foreground. Started; reaped once it ends.
    try {
      spawn::Adopt(pid, std::move(pidFd));
    } catch (const std::bad_alloc&) {
      // Out of memory: the child is left unreaped rather than the process ended.
    }
    return true;
  }
  return *status != -1 && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

}  // namespace zrv::os
