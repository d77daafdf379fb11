// The desktop shell's "open" verb. Backends: shell_win.cpp (Win32) and shell_posix.cpp (Linux,
// which starts and reaps xdg-open with the process backend's calls). Library code: nothing here
// writes trace lines.
#pragma once

#include <cstdint>
#include <string>

namespace zrv::os {

// Asks the desktop shell to open `target` with the "open" verb. Windows: ShellExecuteExA with
// SEE_MASK_NOASYNC (the call returns only when the open is done, so the calling thread may end
// right after it), true when its hInstApp > 32.
// Linux: xdg-open target, true when it exits 0, or when it still runs after kShellOpenWaitMs (a
// desktop that runs the viewer in the foreground): it then counts as started and is reaped once it
// ends. A target beginning with '-' is passed as "./" + target (the same relative path), so that
// xdg-open can never take it for an option (it knows no "--").
bool ShellOpen(const std::string& target);
inline constexpr uint32_t kShellOpenWaitMs = 3000;

}  // namespace zrv::os
