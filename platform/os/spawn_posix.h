// Inside platform/os only: starting a program and waiting for it, as process_posix.cpp does it,
// for the other Linux backends that start programs (shell_posix.cpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/fd_posix.h"

namespace zrv::os::spawn {

// Starts argv[0] (searched on PATH when it holds no '/') in `workDir` (empty: ours), with
// descriptors 0-2 only, default signal handling and our environment plus `extraEnv`. The pid, or
// -1 with the reason in `error`.
pid_t Spawn(std::vector<std::string> argv, const std::string& workDir,
            const std::vector<std::string>& extraEnv, int& error);
// A descriptor that becomes readable when `pid` exits; empty when the kernel has none to give.
TFd OpenPidFd(pid_t pid);
// Waits up to `timeoutMs` for `pid` to end. True when it has ended (and is reaped): `status` holds
// its wait status (-1: no child of ours). False when it still runs.
bool WaitExited(pid_t pid, const TFd& pidFd, uint32_t timeoutMs, int& status);
// Hands a child that still runs to the process-wide reaper. May throw std::bad_alloc.
void Adopt(pid_t pid, TFd pidFd);

}  // namespace zrv::os::spawn
