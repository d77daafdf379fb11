// Linux backend of TThread (the shared half is thread.cpp): std::thread, created at Start. The id
// is a process-wide 32-bit number drawn when the object is made, so it is known before the thread
// runs and differs from every other living TThread's.
#include <atomic>
#include <system_error>
#include <thread>

#include "platform/app/exception.h"
#include "platform/app/thread.h"

namespace zrv {

struct TThread::TNative {
  std::thread thread;
};

namespace {

std::uint32_t NextThreadId() {
  static std::atomic<std::uint32_t> counter{0};
  std::uint32_t id;
  do {
    id = counter.fetch_add(1) + 1;
  } while (id == 0);
  return id;
}

}  // namespace

void TThread::TNativeDeleter::operator()(TNative* native) const { delete native; }

void TThread::NativeCreate() {
  native_.reset(new TNative);
  threadId_ = NextThreadId();
}

void TThread::NativeStart() {
  try {
    native_->thread = std::thread(&TThread::Entry, this);
  } catch (const std::system_error& e) {
    throw Exception(std::string("Thread creation error: ") + e.what());
  }
}

void TThread::NativeDiscard() {}  // no system thread exists before Start

void TThread::NativeJoin() {
  if (native_->thread.joinable()) native_->thread.join();
}

}  // namespace zrv
