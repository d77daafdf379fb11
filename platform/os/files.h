// Appending to a file that several processes share. Backends: files_win.cpp (Win32) and
// files_posix.cpp (Linux).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zrv::os {

// Appends `text` to the file at `path` (created when missing) with one write, so lines that several
// processes or threads append at once never interleave or overwrite each other (Linux: O_APPEND;
// Windows: the write is made under an exclusive lock of the byte at kAppendLockOffset). False
// when the file cannot be opened at once or written, and when `path` names anything but a regular
// file (a FIFO, a device, a pipe): the caller is never blocked by what the path turns out to be.
// Nor by another holder of the lock byte (Windows): after a few tries a millisecond apart the
// text is dropped (false).
bool AppendToFile(const std::string& path, std::string_view text);

// Windows: the byte of a file that its appenders lock, one at a time, for each write; past any
// data a file can hold. Another program appending to the same file takes part by locking it too.
constexpr std::uint64_t kAppendLockOffset = 0x7FFFFFFFFFFFFFFFull;

}  // namespace zrv::os
