// The operating-system calls the agent makes, one portable interface over two backends:
// os_win.cpp (Win32) and os_posix.cpp (Linux). Library code: nothing here writes trace lines.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zrv::os {

// Login name of the account running the process, asked afresh at every call.
// Windows: GetUserNameA into 256 bytes. Linux: getpwuid_r(geteuid()).
// A name that does not fit 256 bytes with its terminator, or any failure, gives "".
std::string UserName();

// Directory of the running executable, with its trailing separator ('\' on Windows, '/' on Linux).
std::string ExeDirectory();

// The one setting: the account the RunAs server is expected to run under.
// Environment variable ZRV_RUNAS_ACCOUNT; unset or empty gives "SYSTEM" on Windows, "root" on
// Linux.
std::string RunAsServerAccount();

// Per-logon-session single-instance guard. Windows: a 32-byte read-only paging-file mapping
// named `name`. Linux, per session key: an flock on "$XDG_RUNTIME_DIR/<name>-<key>.lock" when that
// directory is ours alone (0700), else a listening abstract socket "\0" + name + "/" + key whose
// holder counts only when its uid is ours. Another account can never make the guard report a
// second instance.
// Owner: whoever holds the unique_ptr; the guard is released when it is destroyed.
class TInstanceGuard {
 public:
  virtual ~TInstanceGuard() = default;
  // Creates the guard. `alreadyExists` is set when another holder of the same name exists in
  // this session. Any other failure counts as the first instance (alreadyExists false) and may
  // return a guard that holds nothing.
  static std::unique_ptr<TInstanceGuard> Create(const std::string& name, bool& alreadyExists);
};

enum class TReadyResult { Ready, TimedOut, Failed };

// A started program. Owner: the creator; destroying it releases the handle (Windows) or hands
// the child to the process-wide reaper (Linux) without killing it: started programs outlive us.
class TChildProcess {
 public:
  virtual ~TChildProcess() = default;
  // Starts a command line as one program, shown normally, no handles or descriptors inherited
  // (Linux: only 0-2), NORMAL_PRIORITY_CLASS, the agent's environment. Windows: CreateProcessA on a
  // writable copy of `commandLine`. Linux: the line is split by POSIX shell quoting (no expansion)
  // and started with posix_spawnp. `workDir` empty means the current directory.
  // `watchReady` prepares the readiness wait (Linux: a per-launch NOTIFY_SOCKET).
  // Returns nullptr when the program could not be started.
  static std::unique_ptr<TChildProcess> Start(const std::string& commandLine,
                                              const std::string& workDir, bool watchReady);
  // Starts the program at the full path `program` with `args`, otherwise as Start. Linux: the
  // argument list is built directly (the path, then `args`), so no character of the path can
  // change how it is read. Windows: CreateProcessA on the path in double quotes followed by each
  // of `args` after a blank (a path cannot hold a double quote there). On failure returns nullptr
  // and sets `failure` to the system's reason (for example "No such file or directory").
  static std::unique_ptr<TChildProcess> StartProgram(const std::string& program,
                                                     const std::vector<std::string>& args,
                                                     const std::string& workDir, bool watchReady,
                                                     std::string& failure);
  // Number that stands for the process in trace lines (Windows: the handle value; Linux: the pid).
  virtual uint32_t HandleValue() const = 0;
  // Waits until the program is ready for input, at most `timeoutMs`. Windows: WaitForInputIdle.
  // Linux: "READY=1" on the per-launch socket from the started process; its exit before that is
  // Failed. Only meaningful when started with watchReady.
  virtual TReadyResult WaitReady(uint32_t timeoutMs) = 0;
  // Ends the program at once (Windows: TerminateProcess(h, 0); Linux: SIGKILL, then reaped).
  virtual void Kill() = 0;
};

// Asks the desktop shell to open `target` with the "open" verb. Windows: ShellExecuteA(...) > 32.
// Linux: xdg-open target, true when it exits 0, or when it still runs after kShellOpenWaitMs (a
// desktop that runs the viewer in the foreground): it then counts as started and is reaped once it
// ends. A target beginning with '-' is passed as "./" + target (the same relative path), so that
// xdg-open can never take it for an option (it knows no "--").
bool ShellOpen(const std::string& target);
inline constexpr uint32_t kShellOpenWaitMs = 3000;

// Makes a write to a pipe or socket whose reader has gone fail with an error instead of ending
// the process (Linux: SIGPIPE ignored; programs started later get the default disposition back).
// Windows: nothing to do. Call once, early, on the main thread.
void IgnoreBrokenPipes();

// Resets the system's sleep and display idle timers once; never blocks the caller and never fails
// visibly. Windows: SetThreadExecutionState(ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED).
// Linux: fire-and-forget D-Bus calls on the session bus (ScreenSaver and GNOME IdleMonitor forms).
void ResetIdleTimers();

// Appends `text` to the file at `path` (created when missing) with one write, so lines that several
// processes or threads append at once never interleave or overwrite each other (Linux: O_APPEND;
// Windows: the write is made under a lock on the file). False when the file cannot be opened at
// once or written, and when `path` names anything but a regular file (a FIFO, a device, a pipe):
// the caller is never blocked by what the path turns out to be.
bool AppendToFile(const std::string& path, std::string_view text);

// Sleeps the calling thread.
void SleepMs(uint32_t ms);

}  // namespace zrv::os
