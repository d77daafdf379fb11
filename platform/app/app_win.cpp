// Windows backend of the application object: a hidden top-level window (message-only windows
// never hear of the session's end), the thread message queue and the message boxes.
//
// The main thread's wait: MsgWaitForMultipleObjectsEx on an auto-reset event that Post, Send and
// Wake set, together with the thread's message queue (any input for the main loop's wait; only
// messages sent from other threads or processes for the waits that serve requests, which
// dispatch those at once, so that the system's session-end query is answered while the main
// thread waits for a launcher).
#include <malloc.h>
#include <windows.h>

#include "platform/app/app.h"

namespace zrv {

const char* const TApplication::kLineBreak = "\r\n";

namespace {

constexpr char kWindowClass[] = "ZRVAgentApplicationWindow";
// Set by the constructor and by Initialize, both before any other thread starts; read by
// PlatformPostQuit on any thread.
DWORD mainThreadNativeId = 0;
HWND applicationWindow ZRV_MAIN_THREAD_ONLY = nullptr;
HANDLE wakeEvent = nullptr;  // lives until the process ends, like the application object

// A window's procedure runs on the thread that made the window: the main thread (Initialize).
LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  ZRV_ASSERT_MAIN_THREAD();
  try {
    switch (message) {
      case WM_QUERYENDSESSION:
        return TRUE;  // never object to the end of the session
      case WM_ENDSESSION:
        // Whatever ends: the session (logoff, shutdown) or, with ENDSESSION_CLOSEAPP, only this
        // program, closed by the Restart Manager so an installer can replace its files (it starts
        // the program again afterwards: service_win.cpp registers it). Held while agent work runs
        // below this message: carried out when it has returned.
        if (wParam != FALSE) Application().SessionEndRequested();
        return 0;
      default:
        break;
    }
  } catch (const std::exception& e) {
    Application().HandleException(e);
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

// While a message box is up the main thread sits in the box's own loop; this timer keeps the
// agent's queue moving there, so channel events and launchers' requests are still served. A
// thread's timer runs on that thread: the main thread, the only one that sets it.
void CALLBACK ServeQueueWhileModal(HWND, UINT, UINT_PTR, DWORD) {
  ZRV_ASSERT_MAIN_THREAD();
  try {
    Application().DispatchPending();
  } catch (...) {
    // Nothing may cross the message box's loop; the report on screen already ends the agent.
  }
}

}  // namespace

void TApplication::PlatformCreate() {
  wakeEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  mainThreadNativeId = GetCurrentThreadId();
}

void TApplication::PlatformSignal() {
  if (wakeEvent != nullptr) SetEvent(wakeEvent);
}

namespace {

// Dispatches the messages sent to this thread's windows from elsewhere; posted ones stay queued.
void DispatchSentMessages() {
  MSG msg;
  PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
}

}  // namespace

void TApplication::PlatformWait(bool anyWork, int timeoutMs) {
  const DWORD timeout = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
  if (anyWork) {
    // MWMO_INPUTAVAILABLE: input already in the queue (seen but not removed) ends it too.
    MsgWaitForMultipleObjectsEx(wakeEvent != nullptr ? 1 : 0, &wakeEvent, timeout, QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
    return;
  }
  DispatchSentMessages();
  const DWORD started = GetTickCount();
  for (;;) {
    DWORD waited = GetTickCount() - started;
    DWORD left = timeout == INFINITE ? INFINITE : (waited >= timeout ? 0 : timeout - waited);
    DWORD result = MsgWaitForMultipleObjectsEx(wakeEvent != nullptr ? 1 : 0, &wakeEvent, left,
                                               QS_SENDMESSAGE, 0);
    const DWORD messageResult = WAIT_OBJECT_0 + (wakeEvent != nullptr ? 1 : 0);
    if (result != messageResult) return;  // woken, timed out or failed
    DispatchSentMessages();
    if (left == 0) return;
  }
}

bool TApplication::PlatformQuitPending() const { return false; }  // WM_QUIT is window input

void TApplication::PlatformInitialize() {
  mainThreadNativeId = GetCurrentThreadId();
  HINSTANCE instance = GetModuleHandleA(nullptr);
  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = kWindowClass;
  RegisterClassA(&windowClass);
  // Hidden: never shown. Without a display (a service desktop) creation may fail; the queue
  // still works then, only the session-end notice is not heard.
  applicationWindow = CreateWindowExA(0, kWindowClass, Title().c_str(), WS_POPUP, 0, 0, 0, 0,
                                      nullptr, nullptr, instance, nullptr);
  // Make sure the thread has a message queue even without a window.
  MSG msg;
  PeekMessageA(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
}

bool TApplication::PumpPlatform(bool quitSetsFlag) {
  bool any = false;
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    any = true;
    if (msg.message == WM_QUIT) {
      if (quitSetsFlag) terminated_.store(true);
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  return any;
}

void TApplication::PlatformTitleChanged() {
  if (applicationWindow != nullptr) SetWindowTextA(applicationWindow, Title().c_str());
}

void TApplication::PlatformPostQuit() { PostThreadMessageA(mainThreadNativeId, WM_QUIT, 0, 0); }

void TApplication::PlatformThreadMessages() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      terminated_.store(true);
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

// The run-time library's heap: the heap that malloc and operator new use.
void TApplication::PlatformReleaseFreeMemory() { _heapmin(); }

void TApplication::PlatformShowMessage(const std::string& title, const std::string& text,
                                       bool taskModal) {
  UINT style = MB_OK | MB_ICONERROR | (taskModal ? MB_TASKMODAL : 0);
  UINT_PTR timer = IsMainThread() ? SetTimer(nullptr, 0, 50, ServeQueueWhileModal) : 0;
  MessageBoxA(nullptr, text.c_str(), title.c_str(), style);
  if (timer != 0) KillTimer(nullptr, timer);
}

void TApplication::ExitNow(int code) { ExitProcess(static_cast<UINT>(code)); }

}  // namespace zrv
