// Windows backend of TThread (the shared half is thread.cpp): the system thread is created
// suspended with the object, so its real id is known before it runs; Start resumes it.
#include <process.h>
#include <windows.h>

#include <cstdint>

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

void TThread::TNativeDeleter::operator()(TNative* native) const { delete native; }

void TThread::NativeCreate() {
  native_.reset(new TNative);
  unsigned id = 0;
  // _beginthreadex gives the thread's handle as an integer.
  const std::uintptr_t value =
      _beginthreadex(nullptr, 0, &TNative::Proc, this, CREATE_SUSPENDED, &id);
  auto handle = reinterpret_cast<HANDLE>(value);  // NOLINT(performance-no-int-to-ptr)
  if (handle == nullptr)
    throw Exception("Thread creation error: " + std::to_string(GetLastError()));
  native_->handle = handle;
  threadId_ = id;
}

void TThread::NativeStart() {
  if (ResumeThread(native_->handle) == static_cast<DWORD>(-1))
    throw Exception("Thread error: " + std::to_string(GetLastError()));
}

// The suspended thread runs through its skipped body (termination was requested) and ends.
void TThread::NativeDiscard() {
  if (native_->handle != nullptr) ResumeThread(native_->handle);
}

void TThread::NativeJoin() {
  if (native_->handle == nullptr) return;
  WaitForSingleObject(native_->handle, INFINITE);
  CloseHandle(native_->handle);
  native_->handle = nullptr;
}

}  // namespace zrv
