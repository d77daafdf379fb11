// Raw peers on Windows: plain named pipes, message type, read in message mode, overlapped I/O.
#include <windows.h>

#include <algorithm>

#include "platform/app/app.h"
#include "platform/os/handle_win.h"
#include "tests/support/owner_security_win.h"
#include "tests/support/raw_peer.h"

namespace zrv::test {
namespace {

using Clock = std::chrono::steady_clock;
// The longest wait, in milliseconds, before the plain calls return to the main thread's messages.
constexpr DWORD kSliceMs = 2;
// Used as the pipes' buffer size and as the size of one read; longer messages are put together
// from several reads.
constexpr DWORD kBuffer = 64 * 1024;

using os::THandle;

// The name `a` gives `\\.\pipe\a`.
std::string Path(const std::string& name) { return "\\\\.\\pipe\\" + name; }

// Waits for an overlapped operation on `pipe` up to `deadline`, running the main thread's
// messages between slices. On timeout the operation is cancelled. Returns its result.
bool Complete(HANDLE pipe, OVERLAPPED& ov, DWORD& bytes, Clock::time_point deadline, DWORD& error) {
  for (;;) {
    if (WaitForSingleObject(ov.hEvent, kSliceMs) == WAIT_OBJECT_0) break;
    if (Clock::now() >= deadline) {
      // Cancelling only asks for the end of the operation; its outcome is collected below like any
      // other.
      CancelIoEx(pipe, &ov);
      break;
    }
    Application().ProcessMessages();
  }
  // Waits (TRUE) even after a cancel, because the system may write to `ov` and to the data buffer
  // until the operation is over, and both usually live on the caller's stack or in its locals. An
  // operation that finished just before the cancel still counts as a success; a cancelled one
  // gives ERROR_OPERATION_ABORTED.
  BOOL ok = GetOverlappedResult(pipe, &ov, &bytes, TRUE);
  error = ok ? 0 : GetLastError();
  return ok != FALSE;
}

// An end opened for overlapped I/O (the plain calls; the ...Blocking calls work too) or for
// synchronous I/O (made by the ...Blocking calls: one plain system call per message, the
// benchmarks' baseline; the plain calls fail on it).
class TPipeEnd final : public TRawEnd {
 public:
  // Takes over `pipe`. The event is manual-reset, because Complete waits on it and
  // GetOverlappedResult may then look at it again; an auto-reset event could already have been
  // used up by the first wait.
  explicit TPipeEnd(HANDLE pipe, bool overlapped = true)
      : pipe_(pipe), event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)), overlapped_(overlapped) {}

  bool Send(const TMessage& message) override {
    if (!overlapped_) return false;
    OVERLAPPED ov{};
    ov.hEvent = event_.Get();
    // With overlapped I/O, ERROR_IO_PENDING means the write has started, so it is no failure. A
    // write that finished at once also goes through Complete, which fetches its byte count.
    if (!WriteFile(pipe_.Get(), message.data(), static_cast<DWORD>(message.size()), nullptr, &ov) &&
        GetLastError() != ERROR_IO_PENDING) {
      return false;
    }
    DWORD bytes = 0;
    DWORD error = 0;
    return Complete(pipe_.Get(), ov, bytes, Clock::now() + kWaitLimit, error) &&
           bytes == message.size();
  }

  // Reads the message in pieces of kBuffer bytes under one deadline for all of them. A message of
  // 102400 bytes takes two reads: 65536 bytes with ERROR_MORE_DATA, then the remaining 36864,
  // which ends the loop; the vector is finally cut from 131072 to 102400.
  std::optional<TMessage> Receive(std::chrono::milliseconds limit) override {
    if (!overlapped_) return std::nullopt;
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
        // ERROR_MORE_DATA means this piece is filled and the message goes on; Complete is still
        // needed for the byte count.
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

  // Reads and throws away whatever arrives until a read fails for a reason other than a longer
  // message or our own cancel. A successful read, or one piece of a long message, only leads to
  // the next round, unless the deadline has passed.
  bool WaitClosed(std::chrono::milliseconds limit) override {
    if (!overlapped_) return false;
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

  bool SendBlocking(const void* data, std::size_t size) override {
    DWORD written = 0;
    if (!overlapped_) {
      return WriteFile(pipe_.Get(), data, static_cast<DWORD>(size), &written, nullptr) &&
             written == size;
    }
    OVERLAPPED ov{};
    ov.hEvent = event_.Get();
    if (!WriteFile(pipe_.Get(), data, static_cast<DWORD>(size), nullptr, &ov) &&
        GetLastError() != ERROR_IO_PENDING) {
      return false;
    }
    // Waits on the operation without a deadline and without running messages, unlike Send.
    return GetOverlappedResult(pipe_.Get(), &ov, &written, TRUE) && written == size;
  }

  // The buffer grows but never shrinks, so the returned size, not buffer.size(), tells where the
  // message ends. A caller can pass the same buffer again and save the growing.
  long ReceiveBlocking(std::vector<std::uint8_t>& buffer) override {
    if (buffer.empty()) buffer.resize(kBuffer);
    std::size_t total = 0;
    for (;;) {
      DWORD got = 0;
      // ERROR_MORE_DATA comes only when the room was filled, so `total` then equals the buffer's
      // size and doubling makes new room. Starting empty, a 1 MiB message takes five reads, with
      // the buffer at 64, 128, 256, 512 and 1024 KiB.
      const DWORD room = static_cast<DWORD>(buffer.size() - total);
      BOOL whole = FALSE;
      if (overlapped_) {
        ReadOverlapped(buffer.data() + total, room, whole, got);
      } else {
        whole = ReadFile(pipe_.Get(), buffer.data() + total, room, &got, nullptr);
      }
      total += got;
      if (whole) return total > 0 ? static_cast<long>(total) : -1;
      if (GetLastError() != ERROR_MORE_DATA) return -1;
      buffer.resize(buffer.size() * 2);
    }
  }

 private:
  // ReadFile on the overlapped handle, waited for: the same results as a synchronous ReadFile.
  void ReadOverlapped(std::uint8_t* data, DWORD room, BOOL& whole, DWORD& got) {
    OVERLAPPED ov{};
    ov.hEvent = event_.Get();
    whole = ReadFile(pipe_.Get(), data, room, nullptr, &ov);
    // Any other error means no operation was started, so there is nothing to wait for. The last
    // error is left as it is for ReceiveBlocking, which tells a longer message from a lost
    // connection by it.
    if (whole || GetLastError() == ERROR_IO_PENDING || GetLastError() == ERROR_MORE_DATA) {
      whole = GetOverlappedResult(pipe_.Get(), &ov, &got, TRUE);
    }
  }

  THandle pipe_;
  // Shared by all overlapped operations of this end, so one must be over before the next begins.
  THandle event_;
  bool overlapped_;
};

// Owned by our user, as the agent's clients require of a server.
// Overlapped unless `overlapped` is false (the ...Blocking calls' synchronous instances).
HANDLE NewInstance(const std::string& name, DWORD maxInstances, bool overlapped = true) {
  TOwnedByUs security;
  // Message type keeps the bounds of each write, and message read mode makes a read stop at them.
  // A limit of 1 in `maxInstances` makes any further instance of the name fail while this one
  // exists; the result is then INVALID_HANDLE_VALUE.
  return CreateNamedPipeA(Path(name).c_str(),
                          PIPE_ACCESS_DUPLEX | (overlapped ? FILE_FLAG_OVERLAPPED : 0),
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
    // A client may connect between the creation of the instance and this call. ConnectNamedPipe
    // then reports failure with this code, though the connection stands.
    if (error == ERROR_PIPE_CONNECTED) {
      connected = true;
    } else if (error == ERROR_IO_PENDING) {
      DWORD bytes = 0;
      connected = Complete(listening_.Get(), ov, bytes, Clock::now() + limit, error);
    }
    if (error == ERROR_NO_DATA) {  // the client came and went: a fresh instance listens at once
      // The new instance is created before the old one is replaced, so the name stays served
      // throughout. The caller gets null even if time was left, and may call Accept again.
      listening_.Reset(NewInstance(name_, PIPE_UNLIMITED_INSTANCES));
      return nullptr;
    }
    if (!connected) return nullptr;
    return TakeClient();
  }

  std::unique_ptr<TRawEnd> AcceptBlocking() override {
    OVERLAPPED ov{};
    ov.hEvent = event_.Get();
    ResetEvent(event_.Get());
    DWORD bytes = 0;
    const bool connected = ConnectNamedPipe(listening_.Get(), &ov) ||
                           GetLastError() == ERROR_PIPE_CONNECTED ||
                           (GetLastError() == ERROR_IO_PENDING &&
                            GetOverlappedResult(listening_.Get(), &ov, &bytes, TRUE));
    if (!connected) return nullptr;
    return TakeClient();
  }

 private:
  // The connected instance becomes the client's end; a fresh instance listens at once.
  std::unique_ptr<TRawEnd> TakeClient() {
    // The client's end keeps the connected instance open while the next one is created, so there
    // is no moment without a pipe of this name.
    auto client = std::make_unique<TPipeEnd>(listening_.Release());
    listening_.Reset(NewInstance(name_, PIPE_UNLIMITED_INSTANCES));
    return client;
  }

  std::string name_;
  THandle event_;
  THandle listening_;
};

// Synchronous instances: AcceptBlocking is one ConnectNamedPipe call; Accept is not served.
class TBlockingPipeServer final : public TRawServer {
 public:
  explicit TBlockingPipeServer(std::string name)
      : name_(std::move(name)), listening_(NewInstance(name_, PIPE_UNLIMITED_INSTANCES, false)) {}

  bool Valid() const { return listening_.Valid(); }

  // A synchronous ConnectNamedPipe could not be ended at a deadline, so this fails at once,
  // whatever the limit.
  std::unique_ptr<TRawEnd> Accept(std::chrono::milliseconds) override { return nullptr; }

  std::unique_ptr<TRawEnd> AcceptBlocking() override {
    if (!ConnectNamedPipe(listening_.Get(), nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
      return nullptr;
    }
    auto client = std::make_unique<TPipeEnd>(listening_.Release(), false);
    listening_.Reset(NewInstance(name_, PIPE_UNLIMITED_INSTANCES, false));
    return client;
  }

 private:
  // Must stay declared before `listening_`, whose initializer reads it.
  std::string name_;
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
    // The connect operation is started first and completed by our own client, which then holds the
    // only instance; other clients find the pipe busy.
    Listen();
    client_.Reset(CreateFileA(Path(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr));
  }
  ~TPipeBusyServer() override {
    // The last connect may still be pending if nobody came after Free. It is cancelled and waited
    // for here, since the system could otherwise write to `ov_` after the object is gone.
    CancelIoEx(server_.Get(), &ov_);
    DWORD bytes = 0;
    GetOverlappedResult(server_.Get(), &ov_, &bytes, TRUE);
  }

  void Free() override {
    client_.Reset();
    // An instance whose client has left can't take another until it is disconnected, so this must
    // come between closing the client and listening again.
    DisconnectNamedPipe(server_.Get());
    Listen();
  }

 private:
  void Listen() {
    // Kept in a member because the operation outlives this call: Listen returns at once and a
    // client may complete it much later.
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

// Both places are \\.\pipe\<name>.
std::unique_ptr<TRawServer> TRawServer::Create(const std::string& name, TPipePlace /*place*/) {
  auto server = std::make_unique<TNamedPipeServer>(name);
  if (!server->Valid()) return nullptr;
  return server;
}

namespace {

// One attempt; the end reads in message mode.
std::unique_ptr<TRawEnd> ConnectNow(const std::string& path, bool overlapped) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  // A client handle opens in byte mode, even on a message pipe. Without this change a read could
  // run several messages together, and ERROR_MORE_DATA would not mark an unfinished one.
  DWORD mode = PIPE_READMODE_MESSAGE;
  SetNamedPipeHandleState(h, &mode, nullptr, nullptr);
  return std::make_unique<TPipeEnd>(h, overlapped);
}

}  // namespace

std::unique_ptr<TRawServer> TRawServer::CreateBlocking(const std::string& name) {
  auto server = std::make_unique<TBlockingPipeServer>(name);
  if (!server->Valid()) return nullptr;
  return server;
}

std::unique_ptr<TRawEnd> RawConnect(const std::string& name, std::chrono::milliseconds limit,
                                    TPipePlace /*place*/) {
  auto deadline = Clock::now() + limit;
  const std::string path = Path(name);
  for (;;) {
    if (auto end = ConnectNow(path, true)) return end;
    // Checked after the attempt, so even a limit of 0 tries once.
    if (Clock::now() >= deadline) return nullptr;
    Application().ProcessMessages();
    // Waits for a free instance of a busy pipe. When no such pipe exists, WaitNamedPipeA returns
    // at once, and the Sleep keeps the loop from spinning.
    if (!WaitNamedPipeA(path.c_str(), kSliceMs)) Sleep(kSliceMs);
  }
}

std::unique_ptr<TRawEnd> RawConnectBlocking(const std::string& name,
                                            std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  const std::string path = Path(name);
  for (;;) {
    // Makes a synchronous end, on which Send, Receive and WaitClosed fail.
    if (auto end = ConnectNow(path, false)) return end;
    if (Clock::now() >= deadline) return nullptr;
    Sleep(1);
  }
}

std::unique_ptr<TNameHolder> TNameHolder::Create(const std::string& name) {
  // Never listens or serves; its existence with an instance limit of 1 is what keeps the name
  // taken.
  HANDLE h = NewInstance(name, 1);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<TPipeHolder>(h);
}

std::unique_ptr<TBusyServer> TBusyServer::Create(const std::string& name) {
  return std::make_unique<TPipeBusyServer>(name);
}

// Sixteen times kBuffer, so Receive has to join it from sixteen reads.
std::size_t LargeMessageSize() { return 1u << 20; }

std::optional<std::size_t> OversizeMessageSize() { return std::nullopt; }

std::string OtherAccount() { return "SYSTEM"; }

}  // namespace zrv::test
