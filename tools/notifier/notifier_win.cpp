// Windows part of the sample notifier: a hidden window whose thread pumps messages (what
// WaitForInputIdle waits for) and a message-mode named pipe client at \\.\pipe\<name>. The
// server is trusted only when the pipe object passes the agent's own check of a pipe's server
// (platform/pipes/peer_check_win.h) for our user: its owner and its DACL.
#include <windows.h>

#include <thread>
#include <vector>

#include "orders/records.h"
#include "platform/os/account_win.h"
#include "platform/os/handle_win.h"
#include "platform/pipes/peer_check_win.h"
#include "tools/notifier/notifier.h"

namespace kestrone {

namespace {

constexpr UINT kWorkDone = WM_APP + 1;
constexpr DWORD kBusyWaitMs = 2000;
constexpr const char* kWindowClass = "KestroneHiddenWindow";

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kWorkDone) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

class TPipeConnection : public TConnection {
 public:
  explicit TPipeConnection(zrv::os::THandle pipe) : pipe_(std::move(pipe)) {}

  bool Send(const void* data, std::size_t size) override {
    DWORD written = 0;
    return WriteFile(pipe_.Get(), data, static_cast<DWORD>(size), &written, nullptr) &&
           written == size;
  }

  bool WaitReadable(std::uint32_t ms) override {
    const ULONGLONG deadline = GetTickCount64() + ms;
    for (;;) {
      DWORD available = 0;
      if (!PeekNamedPipe(pipe_.Get(), nullptr, 0, nullptr, &available, nullptr)) return true;
      if (available > 0) return true;
      if (GetTickCount64() >= deadline) return false;
      Sleep(10);
    }
  }

  bool Receive(std::vector<std::uint8_t>& message, bool& cut) override {
    message.assign(zrv::kOrderBufferSize, 0);
    DWORD read = 0;
    cut = false;
    if (ReadFile(pipe_.Get(), message.data(), static_cast<DWORD>(message.size()), &read, nullptr)) {
      message.resize(read);
      return true;
    }
    if (GetLastError() != ERROR_MORE_DATA) return false;
    cut = true;
    // Read the rest of the oversized message so the next read starts at a message boundary.
    std::vector<std::uint8_t> rest(zrv::kOrderBufferSize);
    while (!ReadFile(pipe_.Get(), rest.data(), static_cast<DWORD>(rest.size()), &read, nullptr)) {
      if (GetLastError() != ERROR_MORE_DATA) return false;
    }
    return true;
  }

 private:
  zrv::os::THandle pipe_;
};

}  // namespace

int RunReady(const std::function<int()>& work) {
  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = GetModuleHandleA(nullptr);
  windowClass.lpszClassName = kWindowClass;
  RegisterClassA(&windowClass);
  HWND window = CreateWindowExA(0, kWindowClass, "Kestrone", WS_OVERLAPPEDWINDOW, 0, 0, 0, 0,
                                nullptr, nullptr, windowClass.hInstance, nullptr);
  if (window == nullptr) return work();  // no window station: nothing to pump

  int result = 0;
  std::thread worker([&] {
    result = work();
    PostMessageA(window, kWorkDone, 0, 0);
  });
  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  worker.join();
  DestroyWindow(window);
  return result;
}

void Crash() {
  TerminateProcess(GetCurrentProcess(), 0xC0000409);
  for (;;) Sleep(INFINITE);  // termination of the own process does not return
}

// Why the server of `pipe` is not trusted to be our agent; "" when it is. The agent's check of
// its own servers, with our own user as the account: the pipe must be our user's, and its DACL
// must let no other account add instances or change it.
std::string AgentRefusal(HANDLE pipe) {
  const zrv::os::TSid own = zrv::os::ProcessUserSid(GetCurrentProcessId());
  if (own.empty()) return "cannot read our own user";
  const zrv::TPipeVerdict verdict = zrv::CheckPipeServer(pipe, own);
  switch (verdict.trust) {
    case zrv::TPipeVerdict::TTrust::Trusted:
      return "";
    case zrv::TPipeVerdict::TTrust::WrongOwner:
      return "the server's pipe is not owned by this user" +
             (verdict.detail.empty() ? std::string() : " but by " + verdict.detail);
    case zrv::TPipeVerdict::TTrust::WrongDacl:
      break;
  }
  return "the server's pipe is not this user's alone: " + verdict.detail;
}

std::unique_ptr<TConnection> Connect(const std::string& name, std::string& error, bool& retry) {
  const std::string path = "\\\\.\\pipe\\" + name;
  retry = false;
  zrv::os::THandle pipe(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                    nullptr));
  if (!pipe) {
    const DWORD code = GetLastError();
    error = "error " + std::to_string(code);
    if (code == ERROR_PIPE_BUSY) {
      WaitNamedPipeA(path.c_str(), kBusyWaitMs);
      retry = true;
    } else {
      retry = code == ERROR_FILE_NOT_FOUND;
    }
    return nullptr;
  }
  error = AgentRefusal(pipe.Get());
  if (!error.empty()) return nullptr;
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(pipe.Get(), &mode, nullptr, nullptr)) {
    error = "cannot switch to message reads: error " + std::to_string(GetLastError());
    return nullptr;
  }
  return std::make_unique<TPipeConnection>(std::move(pipe));
}

}  // namespace kestrone
