// Starting programs and waiting until they are ready for input; how this process takes a write to
// a pipe whose reader has gone. Backends: process_win.cpp (Win32); process_posix.cpp with
// spawn_posix.cpp (the start) and readiness_posix.cpp (the readiness socket) (Linux), with the
// command-line splitting of cmdline.cpp. Library code: nothing here writes trace lines.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/failure.h"

namespace zrv::os {

enum class TReadyResult { Ready, TimedOut, Failed };

// Tells whether a started program has ended (exited, crashed or been killed). It outlives the
// TChildProcess it came from: the program may run on long after that object is gone. Windows: a
// handle of the process with only the right to wait for it. Linux: a flag that whoever reaps the
// child sets (the TChildProcess itself, or the reaper it hands a running child to). Never
// blocks; any thread.
class TProcessWatch {
 public:
  virtual ~TProcessWatch() = default;
  virtual bool Ended() const = 0;
};

// The environment variable in which a notifier started by the agent finds the path of the agent's
// per-user pipe (Linux; on Windows the pipe's name is machine-wide and nothing is passed).
inline constexpr char kUserPipeVariable[] = "ZRV_AGENT_PIPE";

// How a program is started (TChildProcess::Start and StartProgram).
struct TLaunchOptions {
  std::string workDir = {};  // the program's current directory; empty: ours
  bool watchReady = false;   // prepare WaitReady (Linux: a per-launch NOTIFY_SOCKET)
  // Where the program finds the agent's per-user pipe (TPipeServer::Address): Linux, passed in
  // kUserPipeVariable; Windows, not passed. Empty: nothing passed.
  std::string userPipe = {};
};

// A started program. Owner: the creator; destroying it releases the handle (Windows) or hands
// the child to the process-wide reaper (Linux) without killing it: started programs outlive us.
class TChildProcess {
 public:
  virtual ~TChildProcess() = default;
  // Starts a command line as one program, shown normally, no handles or descriptors inherited
  // (Linux: only 0-2), NORMAL_PRIORITY_CLASS, the agent's environment. Windows: CreateProcessA on a
  // writable copy of `commandLine`. Linux: the line is split by POSIX shell quoting (no expansion)
  // and started with posix_spawnp. The started program, or why none could be started:
  // InvalidArgument "invalid command line" (Linux: it names no program or its quotes do not
  // close), else the system's text (for example "No such file or directory").
  static TResult<std::unique_ptr<TChildProcess>> Start(const std::string& commandLine,
                                                       const TLaunchOptions& options = {});
  // Starts the program at the full path `program` with `args`, otherwise as Start. Linux: the
  // argument list is built directly (the path, then `args`), so no character of the path can
  // change how it is read. Windows: CreateProcessA on the path in double quotes followed by each
  // of `args` after a blank (a path cannot hold a double quote there). A failure carries the
  // system's text (for example "No such file or directory").
  static TResult<std::unique_ptr<TChildProcess>> StartProgram(const std::string& program,
                                                              const std::vector<std::string>& args,
                                                              const TLaunchOptions& options = {});
  // Number that stands for the process in trace lines (Windows: the handle value; Linux: the pid).
  virtual uint32_t HandleValue() const = 0;
  // Waits until the program is ready for input, at most `timeoutMs`. Windows: WaitForInputIdle.
  // Linux: "READY=1" on the per-launch socket from the started process; its exit before that is
  // Failed. Only meaningful when started with watchReady.
  virtual TReadyResult WaitReady(uint32_t timeoutMs) = 0;
  // Ends the program at once (Windows: TerminateProcess(h, 0); Linux: SIGKILL, then reaped).
  virtual void Kill() = 0;
  // A watch on this program's end; null when the system gives none (Windows: no handle could be
  // duplicated), which a caller takes as "still running".
  virtual std::unique_ptr<TProcessWatch> Watch() const = 0;
};

// Makes a write to a pipe or socket whose reader has gone fail with an error instead of ending
// the process (Linux: SIGPIPE ignored; programs started later get the default disposition back).
// Windows: nothing to do. Call once, early, on the main thread.
void IgnoreBrokenPipes();

}  // namespace zrv::os
