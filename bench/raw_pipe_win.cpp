// Windows raw pipes: named pipes in message mode, blocking calls.
#include <windows.h>

#include "bench/raw_pipe.h"
#include "tests/support/owner_security_win.h"

namespace zrv::bench {

namespace {

HANDLE AsHandle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

std::string PipePath(const std::string& name) { return "\\\\.\\pipe\\" + name; }

HANDLE OpenClient(const std::string& name, DWORD flags) {
  return CreateFileA(PipePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                     OPEN_EXISTING, flags, nullptr);
}

}  // namespace

TRawEnd::~TRawEnd() { CloseHandle(AsHandle(handle_)); }

bool TRawEnd::Send(const void* data, std::size_t size) {
  DWORD written = 0;
  return WriteFile(AsHandle(handle_), data, static_cast<DWORD>(size), &written, nullptr) &&
         written == size;
}

// Gathers one whole message. When it does not fit, ReadFile fills the space and fails with
// ERROR_MORE_DATA; the buffer is doubled and the next read continues at total. With a 4-byte
// buffer and a message of 10, the reads bring 4, 4 and 2 while the buffer grows to 8 and 16. It
// must not start empty, as doubling zero gains nothing. An empty message returns -1, like a
// failure.
long TRawEnd::Receive(std::vector<std::uint8_t>& buffer) {
  std::size_t total = 0;
  for (;;) {
    DWORD got = 0;
    const BOOL whole = ReadFile(AsHandle(handle_), buffer.data() + total,
                                static_cast<DWORD>(buffer.size() - total), &got, nullptr);
    total += got;
    if (whole) return total > 0 ? static_cast<long>(total) : -1;
    if (GetLastError() != ERROR_MORE_DATA) return -1;
    buffer.resize(buffer.size() * 2);
  }
}

std::unique_ptr<TRawEnd> RawConnect(const std::string& name, int attempts) {
  for (int i = 0; i < attempts; ++i) {
    HANDLE h = OpenClient(name, 0);
    if (h != INVALID_HANDLE_VALUE) {
      // A client handle opens in byte mode even on a message pipe; without this switch Receive
      // could not tell where a message ends.
      DWORD mode = PIPE_READMODE_MESSAGE;
      SetNamedPipeHandleState(h, &mode, nullptr, nullptr);
      return std::make_unique<TRawEnd>(reinterpret_cast<std::intptr_t>(h));
    }
    Sleep(1);
  }
  return nullptr;
}

bool RawConnectOnce(const std::string& name) {
  // SECURITY_IDENTIFICATION lets the server learn who connects but not act as that user.
  HANDLE h =
      OpenClient(name, FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

bool PipeExists(const std::string& name) {
  if (WaitNamedPipeA(PipePath(name).c_str(), 1)) return true;
  const DWORD error = GetLastError();
  // A busy pipe makes the wait time out, which still shows that the name exists.
  return error != ERROR_FILE_NOT_FOUND && error != ERROR_BAD_PATHNAME;
}

// Owned by our user: our client trusts a server by its pipe's owner.
TRawListener::TRawListener(const std::string& name) {
  test::TOwnedByUs security;
  handle_ = reinterpret_cast<std::intptr_t>(
      CreateNamedPipeA(PipePath(name).c_str(), PIPE_ACCESS_DUPLEX,
                       PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 65536, 65536, 0,
                       security.Attributes()));
}

TRawListener::~TRawListener() {
  // After Accept the handle belongs to the end it gave out.
  if (AsHandle(handle_) != INVALID_HANDLE_VALUE) CloseHandle(AsHandle(handle_));
}

std::unique_ptr<TRawEnd> TRawListener::Accept() {
  HANDLE h = AsHandle(handle_);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  // A client may connect between the pipe's creation and this call; ERROR_PIPE_CONNECTED reports
  // that and counts as success.
  if (!ConnectNamedPipe(h, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return nullptr;
  // The pipe's single instance is now given away, so a second Accept returns null.
  handle_ = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
  return std::make_unique<TRawEnd>(reinterpret_cast<std::intptr_t>(h));
}

}  // namespace zrv::bench
