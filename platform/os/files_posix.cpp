// Linux backend of appending to files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/fd_posix.h"
#include "platform/os/files.h"

namespace zrv::os {

bool AppendToFile(const std::string& path, std::string_view text,
                  std::chrono::milliseconds /*lockPatience: O_APPEND takes no lock*/) {
  // Never waits: O_NONBLOCK makes opening a FIFO without a reader fail at once (ENXIO), and
  // anything but a regular file (a FIFO with a reader, a device, a socket) is not written to.
  // What is written is the user's own: a symbolic link as the last part of the path is never
  // followed (O_NOFOLLOW: another account cannot turn the lines into a file of its choosing), a
  // new file is readable by its owner alone, and a file that another account owns (one it made
  // there first, to read along) is refused.
  TFd file(open(path.c_str(),
                O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW,
                0600));
  struct stat info {};
  if (!file || fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_uid != geteuid()) {
    return false;
  }
  const ssize_t written = Write(file.Get(), text.data(), text.size());
  return written == static_cast<ssize_t>(text.size());
}

}  // namespace zrv::os
