// Appending to a file that several processes share. Backends: files_win.cpp (Win32) and
// files_posix.cpp (Linux).
#pragma once

#include <string>
#include <string_view>

namespace zrv::os {

// Appends `text` to the file at `path` (created when missing) with one write, so lines that several
// processes or threads append at once never interleave or overwrite each other (Linux: O_APPEND;
// Windows: the write is made under a lock on the file). False when the file cannot be opened at
// once or written, and when `path` names anything but a regular file (a FIFO, a device, a pipe):
// the caller is never blocked by what the path turns out to be.
bool AppendToFile(const std::string& path, std::string_view text);

}  // namespace zrv::os
