// Win32 backend: starting programs, the readiness wait, kill and the shell's "open" verb.
// windows.h first: the other system headers build on it.
// clang-format off
#include <windows.h>
// clang-format on

#include <string>
#include <vector>

#include "platform/os/handle_win.h"
#include "platform/os/process.h"
#include "platform/os/system_text_win.h"

namespace zrv::os {

namespace {

// Holds a handle with only SYNCHRONIZE: it can wait for the process and do nothing else to it.
// While it is open the process object, and with it its id, stays the same process's.
class TWinProcessWatch : public TProcessWatch {
 public:
  explicit TWinProcessWatch(THandle process) : process_(std::move(process)) {}
  bool Ended() const override { return WaitForSingleObject(process_.Get(), 0) == WAIT_OBJECT_0; }

 private:
  THandle process_;
};

class TWinChildProcess : public TChildProcess {
 public:
  explicit TWinChildProcess(THandle process) : process_(std::move(process)) {}

  uint32_t HandleValue() const override {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(process_.Get()));
  }

  // WaitForInputIdle may report a program that has already ended as idle at once; one that has
  // ended when the wait says ready never asks for anything, so that counts as a failed wait.
  // Readiness once seen stays (as on Linux), whatever the program does later.
  TReadyResult WaitReady(uint32_t timeoutMs) override {
    if (ready_) return TReadyResult::Ready;
    switch (WaitForInputIdle(process_.Get(), timeoutMs)) {
      case 0:
        ready_ = !Ended();
        return ready_ ? TReadyResult::Ready : TReadyResult::Failed;
      case WAIT_TIMEOUT:
        return TReadyResult::TimedOut;
      default:
        return TReadyResult::Failed;
    }
  }

  void Kill() override { TerminateProcess(process_.Get(), 0); }

  std::unique_ptr<TProcessWatch> Watch() const override {
    HANDLE self = GetCurrentProcess();
    HANDLE copy = nullptr;
    if (!DuplicateHandle(self, process_.Get(), self, &copy, SYNCHRONIZE, FALSE, 0)) return nullptr;
    return std::make_unique<TWinProcessWatch>(THandle(copy));
  }

 private:
  bool Ended() const { return WaitForSingleObject(process_.Get(), 0) == WAIT_OBJECT_0; }

  THandle process_;  // released when this object dies; the program keeps running
  bool ready_ = false;
};

}  // namespace

TResult<std::unique_ptr<TChildProcess>> TChildProcess::StartProgram(
    const std::string& program, const std::vector<std::string>& args,
    const TLaunchOptions& options) {
  std::string commandLine = "\"" + program + "\"";
  for (const std::string& arg : args) commandLine += " " + arg;
  return Start(commandLine, options);
}

// The readiness wait needs nothing prepared here: WaitForInputIdle works on any started program.
TResult<std::unique_ptr<TChildProcess>> TChildProcess::Start(const std::string& commandLine,
                                                             const TLaunchOptions& options) {
  // CreateProcessA may write into the command line, so it gets a copy of its own.
  std::vector<char> line(commandLine.begin(), commandLine.end());
  line.push_back('\0');
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOWNORMAL;
  PROCESS_INFORMATION info{};
  const char* workDir = options.workDir.empty() ? nullptr : options.workDir.c_str();
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS, nullptr,
                      workDir, &startup, &info)) {
    return SystemFailure(GetLastError());
  }
  THandle process(info.hProcess);
  THandle thread(info.hThread);  // never used: released at once
  return std::unique_ptr<TChildProcess>(std::make_unique<TWinChildProcess>(std::move(process)));
}

void IgnoreBrokenPipes() {}  // no such signal: a broken pipe is an error of the write itself

}  // namespace zrv::os
