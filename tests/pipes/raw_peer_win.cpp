// Raw peers on Windows: plain named pipes, message type, read in message mode, overlapped I/O.
#include <windows.h>

#include <algorithm>

#include "platform/app/app.h"
#include "platform/os/handle_win.h"
#include "tests/pipes/raw_peer.h"
#include "tests/support/owner_security_win.h"

namespace zrv::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr DWORD kSliceMs = 2;
constexpr DWORD kBuffer = 64 * 1024;

using os::THandle;

std::string Path(const std::string& name) { return "\\\\.\\pipe\\" + name; }

// Waits for an overlapped operation on `pipe` up to `deadline`, running the main thread's
// messages between slices. On timeout the operation is cancelled. Returns its result.
bool Complete(HANDLE pipe, OVERLAPPED& ov, DWORD& bytes, Clock::time_point deadline, DWORD& error) {
  for (;;) {
    if (WaitForSingleObject(ov.hEvent, kSliceMs) == WAIT_OBJECT_0) break;
    if (Clock::now() >= deadline) {
      CancelIoEx(pipe, &ov);
      break;
    }
    Application().ProcessMessages();
  }
  BOOL ok = GetOverlappedResult(pipe, &ov, &bytes, TRUE);
  error = ok ? 0 : GetLastError();
  return ok != FALSE;
}

class TPipeEnd final : public TRawEnd {
 public:
  explicit TPipeEnd(HANDLE pipe)
      : pipe_(pipe), event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

  bool Send(const TMessage& message) override {
    OVERLAPPED ov{};
    ov.hEvent = event_.Get();
    if (!WriteFile(pipe_.Get(), message.data(), static_cast<DWORD>(message.size()), nullptr, &ov) &&
        GetLastError() != ERROR_IO_PENDING) {
      return false;
    }
    DWORD bytes = 0;
    DWORD error = 0;
    return Complete(pipe_.Get(), ov, bytes, Clock::now() + kWaitLimit, error) &&
           bytes == message.size();
  }

  std::optional<TMessage> Receive(std::chrono::milliseconds limit) override {
    auto deadline = Clock::now() + limit;
    TMessage message;
    std::size_t got = 0;
    for (;;) {
      message.resize(got + kBuffer);
      OVERLAPPED ov{};
      ov.hEvent = event_.Get();
      DWORD bytes = 0;
      DWORD error = 0;
      if (!ReadFile(pipe_.Get(), message.data() + got, kBuffer, nullptr, &ov)) {
        error = GetLastError();
        if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) return std::nullopt;
      }
      bool whole = Complete(pipe_.Get(), ov, bytes, deadline, error);
      got += bytes;
      if (whole) break;
      if (error != ERROR_MORE_DATA) return std::nullopt;  // timed out, or the other side went
    }
    message.resize(got);
    return message;
  }

  bool WaitClosed(std::chrono::milliseconds limit) override {
    auto deadline = Clock::now() + limit;
    for (;;) {
      TMessage buffer(kBuffer);
      OVERLAPPED ov{};
      ov.hEvent = event_.Get();
      DWORD bytes = 0;
      DWORD error = 0;
      if (!ReadFile(pipe_.Get(), buffer.data(), kBuffer, nullptr, &ov)) {
        error = GetLastError();
        if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) return true;
      }
      if (!Complete(pipe_.Get(), ov, bytes, deadline, error) && error != ERROR_MORE_DATA) {
        return error != ERROR_OPERATION_ABORTED;  // aborted: our own timeout
      }
      if (Clock::now() >= deadline) return false;
    }
  }

 private:
  THandle pipe_;
  THandle event_;
};

// Owned by our user, as the agent's clients require of a server.
HANDLE NewInstance(const std::string& name, DWORD maxInstances) {
  TOwnedByUs security;
  return CreateNamedPipeA(Path(name).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, maxInstances,
                          kBuffer, kBuffer, 0, security.Attributes());
}

class TNamedPipeServer final : public TRawServer {
 public:
  explicit TNamedPipeServer(std::string name)
      : name_(std::move(name)), event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
    listening_.Reset(NewInstance(name_, PIPE_UNLIMITED_INSTANCES));
  }

  bool Valid() const { return listening_.Valid(); }

  std::unique_ptr<TRawEnd> Accept(std::chrono::milliseconds limit) override {
    OVERLAPPED ov{};
    ov.hEvent = event_.Get();
    ResetEvent(event_.Get());
    bool connected = ConnectNamedPipe(listening_.Get(), &ov) != FALSE;
    DWORD error = connected ? 0 : GetLastError();
    if (error == ERROR_PIPE_CONNECTED) {
      connected = true;
    } else if (error == ERROR_IO_PENDING) {
      DWORD bytes = 0;
      connected = Complete(listening_.Get(), ov, bytes, Clock::now() + limit, error);
    }
    if (error == ERROR_NO_DATA) {  // the client came and went: a fresh instance listens at once
      listening_.Reset(NewInstance(name_, PIPE_UNLIMITED_INSTANCES));
      return nullptr;
    }
    if (!connected) return nullptr;
    auto client = std::make_unique<TPipeEnd>(listening_.Release());
    listening_.Reset(NewInstance(name_, PIPE_UNLIMITED_INSTANCES));
    return client;
  }

 private:
  std::string name_;
  THandle event_;
  THandle listening_;
};

class TPipeHolder final : public TNameHolder {
 public:
  explicit TPipeHolder(HANDLE h) : pipe_(h) {}

 private:
  THandle pipe_;
};

// One instance at most, taken by a client of our own; Free lets that client go and listens again.
class TPipeBusyServer final : public TBusyServer {
 public:
  explicit TPipeBusyServer(const std::string& name)
      : server_(NewInstance(name, 1)), event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
    Listen();
    client_.Reset(CreateFileA(Path(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr));
  }
  ~TPipeBusyServer() override {
    CancelIoEx(server_.Get(), &ov_);
    DWORD bytes = 0;
    GetOverlappedResult(server_.Get(), &ov_, &bytes, TRUE);
  }

  void Free() override {
    client_.Reset();
    DisconnectNamedPipe(server_.Get());
    Listen();
  }

 private:
  void Listen() {
    ov_ = OVERLAPPED{};
    ov_.hEvent = event_.Get();
    ResetEvent(event_.Get());
    ConnectNamedPipe(server_.Get(), &ov_);
  }

  THandle server_;
  THandle event_;
  THandle client_;
  OVERLAPPED ov_{};
};

}  // namespace

std::unique_ptr<TRawServer> TRawServer::Create(const std::string& name) {
  auto server = std::make_unique<TNamedPipeServer>(name);
  if (!server->Valid()) return nullptr;
  return server;
}

std::unique_ptr<TRawEnd> RawConnect(const std::string& name, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  const std::string path = Path(name);
  for (;;) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      DWORD mode = PIPE_READMODE_MESSAGE;
      SetNamedPipeHandleState(h, &mode, nullptr, nullptr);
      return std::make_unique<TPipeEnd>(h);
    }
    if (Clock::now() >= deadline) return nullptr;
    Application().ProcessMessages();
    if (!WaitNamedPipeA(path.c_str(), kSliceMs)) Sleep(kSliceMs);
  }
}

std::unique_ptr<TNameHolder> TNameHolder::Create(const std::string& name) {
  HANDLE h = NewInstance(name, 1);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<TPipeHolder>(h);
}

std::unique_ptr<TBusyServer> TBusyServer::Create(const std::string& name) {
  return std::make_unique<TPipeBusyServer>(name);
}

std::size_t LargeMessageSize() { return 1u << 20; }

std::optional<std::size_t> OversizeMessageSize() { return std::nullopt; }

std::string OtherAccount() { return "SYSTEM"; }

}  // namespace zrv::test
