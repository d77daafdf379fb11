// Windows part of the sample notifier: a hidden window whose thread pumps messages (what
// WaitForInputIdle waits for) and a message-mode named pipe client at \\.\pipe\<name>. The
// server is trusted only when the pipe object's owner is our own user, as the agent creates it.
#include <windows.h>
// after windows.h
#include <aclapi.h>

#include <thread>
#include <vector>

#include "orders/records.h"
#include "platform/os/handle_win.h"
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

// The user SID of our own process token; empty on failure.
std::vector<BYTE> OwnUserSid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  zrv::os::THandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 || !GetTokenInformation(token.Get(), TokenUser, buffer.data(), size, &size)) {
    return {};
  }
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  const BYTE* begin = static_cast<const BYTE*>(sid);
  return std::vector<BYTE>(begin, begin + GetLengthSid(sid));
}

// True when the pipe object behind our handle is owned by our own user (a null owner is not).
bool ServerIsOurUser(HANDLE pipe) {
  std::vector<BYTE> own = OwnUserSid();
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (own.empty() || GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                     nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const bool ours = owner != nullptr && EqualSid(owner, own.data());
  LocalFree(descriptor);
  return ours;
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
  if (!ServerIsOurUser(pipe.Get())) {
    error = "the server's pipe is not owned by this user";
    return nullptr;
  }
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(pipe.Get(), &mode, nullptr, nullptr)) {
    error = "cannot switch to message reads: error " + std::to_string(GetLastError());
    return nullptr;
  }
  return std::make_unique<TPipeConnection>(std::move(pipe));
}

}  // namespace kestrone
