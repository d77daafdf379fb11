// What the os tests need that differs by platform: a handle a child could inherit, zombie
// counting, a shell "open" handler for test documents, a private session bus. Used by os_tests
// and by its child program os_test_child (no gtest here). Environment changes: tests/support/env.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/env.h"

namespace zrv::test {

// The platform's path separator and default RunAs server account.
extern const char kPathSeparator;
extern const char* const kDefaultRunAsAccount;
// Whether started programs get the readiness protocol's NOTIFY_SOCKET (Linux) rather than our
// environment unchanged (Windows).
extern const bool kNotifyProtocol;

// Name of the test programs' executable files: "<name>" on Linux, "<name>.exe" on Windows.
std::string ProgramFile(const std::string& name);

// Directory names that a program must start from as well as from any other, in the system's
// narrow encoding. Linux: blanks, ", ', \, $, a backtick, non-ASCII UTF-8 and all of them at
// once. Windows: blanks and non-ASCII characters of the ANSI code page.
std::vector<std::string> AwkwardDirectoryNames();
// Creates directory `dir` (narrow path, as the system's ANSI calls take it) and copies the
// program `source` into it as `fileName`. False on failure.
bool CopyProgramInto(const std::string& source, const std::string& dir,
                     const std::string& fileName);

// A handle (Windows) or descriptor (Linux) of this process that a child would inherit if the
// start allowed inheritance: marked inheritable / not close-on-exec. Closed when this dies.
class TInheritable {
 public:
  TInheritable();
  ~TInheritable();
  TInheritable(const TInheritable&) = delete;
  TInheritable& operator=(const TInheritable&) = delete;
  std::uint64_t Number() const { return number_; }

 private:
  std::uint64_t number_ = 0;
};

// Child side: whether `number` names an open handle / descriptor in this process.
bool HandleIsOpen(std::uint64_t number);
// Child side: this process's open descriptors, "0 1 2 ..." (Linux); "-" on Windows.
std::string OpenDescriptors();
// Child side: what SIGPIPE does here, "default", "ignored" or "handled" (Linux); "-" on Windows.
std::string BrokenPipeDisposition();

// Children of this process that have ended and not been waited for (Linux); 0 on Windows.
int ZombieChildren();
// Whether a process with this number (the pid on Linux) still exists; false on Windows.
bool PidExists(std::uint32_t pid);

// Makes documents ending in ".zrvtest" open, through the desktop shell's "open" verb, with
// `command` followed by the document's path. Linux: a private desktop entry and mimeapps.list
// under `dir` (the documents must be plain text); Windows: a file type in the user's registry.
// Undone when this dies.
class TOpenHandler {
 public:
  TOpenHandler(const std::string& dir, const std::string& program,
               const std::vector<std::string>& args);
  ~TOpenHandler();
  TOpenHandler(const TOpenHandler&) = delete;
  TOpenHandler& operator=(const TOpenHandler&) = delete;

 private:
  std::vector<std::unique_ptr<TScopedEnv>> env_;
};

// A private session bus with a monitor writing every message it sees to a file (Linux).
class TBusWatch {
 public:
  virtual ~TBusWatch() = default;
  // Started, or nullptr where there is no session bus to watch (Windows) or it cannot start.
  static std::unique_ptr<TBusWatch> Start(const std::string& dir);
  // Everything the monitor has written so far.
  virtual std::string Seen() const = 0;
  // The value of DBUS_SESSION_BUS_ADDRESS that reaches this bus.
  virtual std::string Address() const = 0;
};

// Something in the file system a writer could wait on: a FIFO with no reader in `dir` (Linux),
// a named pipe instance nobody reads (Windows). Removed when this dies.
class TWaitingSink {
 public:
  explicit TWaitingSink(const std::string& dir);
  ~TWaitingSink();
  TWaitingSink(const TWaitingSink&) = delete;
  TWaitingSink& operator=(const TWaitingSink&) = delete;
  // The path to give a writer; empty when it could not be made.
  const std::string& Path() const { return path_; }
  // Whether anything was written to it.
  bool Written();
  // Lets a writer that waits on it go on (opens the other end, then closes it).
  void Release();

 private:
  std::string path_;
  std::intptr_t handle_ = -1;  // Windows: the pipe instance
};

// What another process sharing a file that os::AppendToFile writes could hold on it, through a
// handle of its own: Windows: an exclusive lock of the appenders' lock byte
// (os::kAppendLockOffset); Linux: an exclusive flock, which the appender never takes (it relies on
// O_APPEND). Held from construction until Release or destruction.
class TFileLockHolder {
 public:
  explicit TFileLockHolder(const std::string& path);
  ~TFileLockHolder();
  TFileLockHolder(const TFileLockHolder&) = delete;
  TFileLockHolder& operator=(const TFileLockHolder&) = delete;
  bool Held() const { return held_; }
  void Release();

 private:
  std::intptr_t handle_ = -1;  // Windows: the file handle; Linux: the descriptor
  bool held_ = false;
};
// Whether text appended while a TFileLockHolder holds the file is dropped (Windows) rather than
// written (Linux).
extern const bool kHeldLockDropsText;

}  // namespace zrv::test
