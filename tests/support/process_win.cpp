#include <windows.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "platform/os/system_text_win.h"
#include "tests/support/process.h"

namespace zrv::test {

struct TTestProcess::TImpl {
  PROCESS_INFORMATION info{};
  std::optional<int> exitCode;
};

namespace {

std::string Quote(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

struct TFind {
  DWORD processId;
  const std::string* title;  // empty: any window of the process
  HWND found;
};

BOOL CALLBACK FindProc(HWND window, LPARAM param) {
  auto* find = reinterpret_cast<TFind*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid != find->processId) return TRUE;
  char text[256] = {};
  GetWindowTextA(window, text, sizeof text);
  if (*find->title != text) return TRUE;
  find->found = window;
  return FALSE;
}

HWND FindWindowOf(unsigned long processId, const std::string& title) {
  TFind find{static_cast<DWORD>(processId), &title, nullptr};
  EnumWindows(FindProc, reinterpret_cast<LPARAM>(&find));
  return find.found;
}

// A start that fails for one of these reasons fails again however often it is tried.
bool LastingStartFailure(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_INVALID_PARAMETER:
    case ERROR_DIRECTORY:
      return true;
    default:
      return false;
  }
}

// The system's text with the code, for a failure message a person reads.
std::string SystemText(DWORD error) {
  return os::SystemText(error) + " (error " + std::to_string(error) + ")";
}

}  // namespace

TTestProcess::TTestProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& outputPath)
    : impl_(std::make_unique<TImpl>()) {
  std::string line = Quote(program);
  for (const auto& a : args) line += " " + Quote(a);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  HANDLE output = INVALID_HANDLE_VALUE;
  BOOL inherit = FALSE;
  if (!outputPath.empty()) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    output = CreateFileA(outputPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &sa, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output;
    startup.hStdError = output;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    inherit = TRUE;
  }
  // A start can fail for a passing reason (under Wine on a loaded machine one did, once in
  // several runs): it is tried again a few times; a lasting one fails at once. Either way the
  // failure names the system's reason.
  DWORD error = ERROR_SUCCESS;
  int tries = 0;
  for (;;) {
    ++tries;
    if (CreateProcessA(nullptr, line.data(), nullptr, nullptr, inherit, 0, nullptr, nullptr,
                       &startup, &impl_->info)) {
      error = ERROR_SUCCESS;
      break;
    }
    error = GetLastError();
    if (LastingStartFailure(error) || tries >= kStartTries) break;
    std::this_thread::sleep_for(kStartRetryPause);
  }
  if (output != INVALID_HANDLE_VALUE) CloseHandle(output);
  if (error != ERROR_SUCCESS) {
    throw std::runtime_error("cannot start " + program + ": " + SystemText(error) + ", " +
                             std::to_string(tries) + (tries == 1 ? " try" : " tries"));
  }
}

TTestProcess::~TTestProcess() {
  if (!impl_->exitCode && Running()) Kill();
  CloseHandle(impl_->info.hThread);
  CloseHandle(impl_->info.hProcess);
}

std::optional<int> TTestProcess::WaitExit(std::chrono::milliseconds limit) {
  if (impl_->exitCode) return impl_->exitCode;
  if (WaitForSingleObject(impl_->info.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
    return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(impl_->info.hProcess, &code);
  impl_->exitCode = static_cast<int>(code);
  return impl_->exitCode;
}

bool TTestProcess::Running() { return !WaitExit(std::chrono::milliseconds(0)); }

bool TTestProcess::RequestQuit() {
  HWND window = FindWindowOf(impl_->info.dwProcessId, "Zarvinel! RunAs Agent");
  if (window == nullptr) return false;
  DWORD thread = GetWindowThreadProcessId(window, nullptr);
  return PostThreadMessageA(thread, WM_QUIT, 0, 0) != FALSE;
}

bool TTestProcess::EndSession(unsigned long endFlags) {
  HWND window = FindWindowOf(impl_->info.dwProcessId, "Zarvinel! RunAs Agent");
  if (window == nullptr) return false;
  SendMessageTimeoutA(window, WM_QUERYENDSESSION, 0, static_cast<LPARAM>(endFlags),
                      SMTO_ABORTIFHUNG, 5000, nullptr);
  PostMessageA(window, WM_ENDSESSION, TRUE, static_cast<LPARAM>(endFlags));
  return true;
}

void TTestProcess::Kill() {
  if (impl_->exitCode) return;
  TerminateProcess(impl_->info.hProcess, 9);
  WaitExit(std::chrono::milliseconds(10000));
}

unsigned long TTestProcess::Id() const { return impl_->info.dwProcessId; }

bool DismissWindow(unsigned long processId, const std::string& title) {
  HWND window = FindWindowOf(processId, title);
  if (window == nullptr) return false;
  PostMessageA(window, WM_COMMAND, IDOK, 0);
  return true;
}

bool HasWindow(unsigned long processId, const std::string& title) {
  return FindWindowOf(processId, title) != nullptr;
}

std::optional<bool> AskToEndSession(unsigned long processId, std::chrono::milliseconds limit) {
  HWND window = FindWindowOf(processId, "Zarvinel! RunAs Agent");
  if (window == nullptr) return std::nullopt;
  DWORD_PTR answer = 0;
  if (SendMessageTimeoutA(window, WM_QUERYENDSESSION, 0, 0, SMTO_ABORTIFHUNG,
                          static_cast<UINT>(limit.count()), &answer) == 0)
    return std::nullopt;
  return answer != FALSE;
}

}  // namespace zrv::test
