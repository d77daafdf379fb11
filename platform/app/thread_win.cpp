// Windows backend of TThread: the system thread is created suspended with the object, so its real
// id is known before it runs; Start resumes it.
#include <process.h>
#include <windows.h>

#include "platform/app/exception.h"
#include "platform/app/thread.h"

namespace zrv {

struct TThread::TNative {
  HANDLE handle = nullptr;
  static unsigned __stdcall Proc(void* self) {
    TThread::Entry(static_cast<TThread*>(self));
    return 0;
  }
};

TThread::TThread() : native_(std::make_unique<TNative>()) { NativeCreate(); }

TThread::~TThread() {
  if (!started_ && native_->handle != nullptr) {
    // Never started: let the suspended thread run through its skipped body and end.
    Terminate();
    ResumeThread(native_->handle);
    started_ = true;
  }
  if (started_ && !finished_.load()) {
    Terminate();
    WaitFor();
  }
  NativeJoin();
}

void TThread::Start() {
  if (started_) return;
  NativeStart();
  started_ = true;
}

void TThread::NativeCreate() {
  unsigned id = 0;
  auto handle = reinterpret_cast<HANDLE>(
      _beginthreadex(nullptr, 0, &TNative::Proc, this, CREATE_SUSPENDED, &id));
  if (handle == nullptr)
    throw Exception("Thread creation error: " + std::to_string(GetLastError()));
  native_->handle = handle;
  threadId_ = id;
}

void TThread::NativeStart() {
  if (ResumeThread(native_->handle) == static_cast<DWORD>(-1))
    throw Exception("Thread error: " + std::to_string(GetLastError()));
}

void TThread::NativeJoin() {
  if (native_->handle == nullptr) return;
  WaitForSingleObject(native_->handle, INFINITE);
  CloseHandle(native_->handle);
  native_->handle = nullptr;
}

}  // namespace zrv
