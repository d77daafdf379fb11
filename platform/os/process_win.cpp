// Win32 backend: starting programs, the readiness wait, kill and the shell's "open" verb.
// windows.h first: the other system headers build on it.
// clang-format off
#include <windows.h>
// clang-format on

#include <string>
#include <vector>

#include "platform/os/handle_win.h"
#include "platform/os/process.h"

namespace zrv::os {

namespace {

class TWinChildProcess : public TChildProcess {
 public:
  explicit TWinChildProcess(THandle process) : process_(std::move(process)) {}

  uint32_t HandleValue() const override {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(process_.Get()));
  }

  TReadyResult WaitReady(uint32_t timeoutMs) override {
    switch (WaitForInputIdle(process_.Get(), timeoutMs)) {
      case 0:
        return TReadyResult::Ready;
      case WAIT_TIMEOUT:
        return TReadyResult::TimedOut;
      default:
        return TReadyResult::Failed;
    }
  }

  void Kill() override { TerminateProcess(process_.Get(), 0); }

 private:
  THandle process_;  // released when this object dies; the program keeps running
};

}  // namespace

namespace {

// The system's text for `error`, without the closing period and line break ("" when it has none).
std::string SystemMessage(DWORD error) {
  char* buffer = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
  std::string text = length != 0 && buffer != nullptr ? std::string(buffer, length) : "";
  LocalFree(buffer);
  while (!text.empty() &&
         (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text.empty() ? "error " + std::to_string(error) : text;
}

}  // namespace

std::unique_ptr<TChildProcess> TChildProcess::StartProgram(const std::string& program,
                                                           const std::vector<std::string>& args,
                                                           const std::string& workDir,
                                                           bool watchReady, std::string& failure) {
  std::string commandLine = "\"" + program + "\"";
  for (const std::string& arg : args) commandLine += " " + arg;
  return Start(commandLine, workDir, watchReady, failure);
}

std::unique_ptr<TChildProcess> TChildProcess::Start(const std::string& commandLine,
                                                    const std::string& workDir, bool watchReady) {
  std::string failure;
  return Start(commandLine, workDir, watchReady, failure);
}

std::unique_ptr<TChildProcess> TChildProcess::Start(const std::string& commandLine,
                                                    const std::string& workDir, bool,
                                                    std::string& failure) {
  // CreateProcessA may write into the command line, so it gets a copy of its own.
  std::vector<char> line(commandLine.begin(), commandLine.end());
  line.push_back('\0');
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOWNORMAL;
  PROCESS_INFORMATION info{};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS, nullptr,
                      workDir.empty() ? nullptr : workDir.c_str(), &startup, &info)) {
    failure = SystemMessage(GetLastError());
    return nullptr;
  }
  THandle process(info.hProcess);
  THandle thread(info.hThread);  // never used: released at once
  return std::make_unique<TWinChildProcess>(std::move(process));
}

void IgnoreBrokenPipes() {}  // no such signal: a broken pipe is an error of the write itself

}  // namespace zrv::os
