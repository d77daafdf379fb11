// Appending to a file that several processes share. Backends: files_win.cpp (Win32) and
// files_posix.cpp (Linux).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zrv::os {

// Appends `text` to the file at `path` (created when missing) with one write, so lines that several
// processes or threads append at once never interleave or overwrite each other (Linux: O_APPEND;
// Windows: the write is made under an exclusive lock of the byte at kAppendLockOffset). False
// when the file cannot be opened at once or written, and when `path` names anything but a regular
// file (a FIFO, a device, a pipe): the caller is never blocked by what the path turns out to be.
// Nor for long by another holder of the lock byte (Windows): it is tried a millisecond apart for
// `lockPatience` (at least 4 tries), then the text is dropped (false). The default suits a writer
// that must never be held (the agent's trace: any account that can read a shared file can hold
// that byte for as long as it likes); a diagnostic log that many processes share under load may
// wait longer for its turn rather than lose a line.
// Linux: only a file of this process's user is written. A symbolic link as the path's last part
// is not followed (O_NOFOLLOW), a new file is created 0600, and a file another account owns is
// refused (false). Windows: CreateFileA with OPEN_ALWAYS; links are followed and a new file gets
// the security its directory hands down.
inline constexpr std::chrono::milliseconds kAppendLockPatience{4};
bool AppendToFile(const std::string& path, std::string_view text,
                  std::chrono::milliseconds lockPatience = kAppendLockPatience);

// Windows: the byte of a file that its appenders lock, one at a time, for each write; past any
// data a file can hold. Another program appending to the same file takes part by locking it too.
constexpr std::uint64_t kAppendLockOffset = 0x7FFFFFFFFFFFFFFFull;

}  // namespace zrv::os
