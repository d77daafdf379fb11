// Inside platform/os only: starting a program and waiting for it, for the Linux backends that
// start programs (process_posix.cpp, shell_posix.cpp). Backend: spawn_posix.cpp; the reaper that
// Adopt hands children to lives in process_posix.cpp.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/failure.h"
#include "platform/os/fd_posix.h"

namespace zrv::os::spawn {

// The environment entry that names a readiness socket (the sd_notify protocol). Spawn never passes
// ours on: a child gets one only when its starter gives it one of its own.
inline constexpr std::string_view kNotifySocketVar = "NOTIFY_SOCKET=";

// Starts argv[0] (searched on PATH when it holds no '/') in `workDir` (empty: ours). The child gets
// descriptors 0-2 only, an empty signal mask and default handling of every signal (SIGPIPE, which
// the agent ignores, included), and our environment without NOTIFY_SOCKET plus `extraEnv`
// ("NAME=value" entries, each replacing a variable of ours of that name). The
// pid, or why the program could not be started (os::SystemFailure; the exec's own failure
// included).
TResult<pid_t> Spawn(std::vector<std::string> argv, const std::string& workDir,
                     const std::vector<std::string>& extraEnv);
// A descriptor that becomes readable when `pid` exits; empty when the kernel has none to give.
TFd OpenPidFd(pid_t pid);
// Waits for `pid` without blocking. True when it has been reaped now or was no child of ours.
bool TryReap(pid_t pid);
// Waits for `pid` to end and reaps it.
void Reap(pid_t pid);
// Waits up to `timeoutMs` for `pid` to end. Its wait status when it has ended (and is reaped; -1:
// no child of ours); none when it still runs.
std::optional<int> WaitExited(pid_t pid, const TFd& pidFd, uint32_t timeoutMs);
// Hands a child that still runs to the process-wide reaper. May throw std::bad_alloc.
void Adopt(pid_t pid, TFd pidFd);

}  // namespace zrv::os::spawn
