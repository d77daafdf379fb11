// Windows backend of the pipe components: a pipe named N is the named pipe \\.\pipe\N, message
// type, read in message mode, all I/O overlapped. A message of any size arrives whole: a read
// that ends in ERROR_MORE_DATA is continued into a larger buffer until the message is complete.
//
// Peer checks:
//  - a client opens the pipe asking only for the rights it uses (kClientRights), with
//    SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, so the server can learn who it is but never
//    act as the user. It then accepts the server only when the owner and DACL of the pipe object
//    it holds pass CheckPipeServer (peer_check_win.h), the same check the sample notifier makes
//    of the agent's per-user pipe;
//  - the server creates every instance with PIPE_REJECT_REMOTE_CLIENTS and a security descriptor
//    whose owner is the user running it (explicit: left to default, the owner would be the token's
//    default owner, a group). Its DACL depends on the admission: OwnAccount grants access to that
//    user and nobody else, and admits a client only when the token user of the client process
//    (GetNamedPipeClientProcessId) is that same user; AnyAccount (the RunAs server's pipes) is the
//    DACL kAnyAccountDacl, which lets interactive users use the pipe but not add instances.
//    While it holds no instance of its pipe it creates the first with
//    FILE_FLAG_FIRST_PIPE_INSTANCE, so it never joins a pipe that another account created first
//    (whose security would govern ours). The account of each admitted client is read when it is
//    admitted (TLink::PeerAccount).
// This file says who serves a pipe and why it is refused; the client's check itself is made in the
// shared half (ConnectClient in client.cpp). Failures say why (TFailure): the system's error
// code becomes one of the reasons and the system's text (FailureOf).
#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/account_win.h"
#include "platform/os/handle_win.h"
#include "platform/os/system_text_win.h"
#include "platform/pipes/peer_check_win.h"
#include "platform/pipes/pipes_internal.h"
#include "platform/pipes/send_retry.h"

namespace zrv::pipes_detail {
namespace {

constexpr DWORD kReadChunk = 64 * 1024;    // first read of each message
constexpr DWORD kPipeBuffer = 64 * 1024;   // advisory in/out buffer sizes of an instance
constexpr DWORD kDefaultWaitMs = 1000;     // what WaitNamedPipe(NMPWAIT_USE_DEFAULT_WAIT) waits
constexpr int kReadBurst = 64;             // messages read per wake-up, so writes get their turn
constexpr std::size_t kMaxPipeName = 256;  // longest name after \\.\pipe\ the system takes

// What a client of ours asks for when it opens a pipe: reading and writing messages, the read
// mode (SetNamedPipeHandleState writes an attribute), the pipe's security (the peer check) and
// waiting. A server that grants no more than kInteractiveRights is usable; the client never asks
// for FILE_APPEND_DATA, which on a pipe is the right to add instances.
constexpr DWORD kClientRights = FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES |
                                FILE_WRITE_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;

// What interactive users get on a pipe of an AnyAccount server: FILE_GENERIC_READ |
// FILE_GENERIC_WRITE (0x12019F) without FILE_APPEND_DATA (= FILE_CREATE_PIPE_INSTANCE, 0x4).
constexpr DWORD kInteractiveRights = (FILE_GENERIC_READ | FILE_GENERIC_WRITE) & ~FILE_APPEND_DATA;
static_assert(kInteractiveRights == 0x12019B);
static_assert((kInteractiveRights & kClientRights) == kClientRights);

// The DACL of an AnyAccount server's pipe, in SDDL, with %s for the owner's SID: protected (no
// inherited entries), full access for LocalSystem, Administrators and the owner, kInteractiveRights
// for interactive users. docs/protocol.md gives the same DACL to RunAs server authors.
constexpr char kAnyAccountSddl[] = "O:%sD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;%s)(A;;0x12019b;;;IU)";
// The OwnAccount server's: full access for the owner alone.
constexpr char kOwnAccountSddl[] = "O:%sD:(A;;GA;;;%s)";

using os::SystemText;
using os::THandle;

THandle NewEvent(bool manualReset) {
  return THandle(CreateEventA(nullptr, manualReset ? TRUE : FALSE, FALSE, nullptr));
}

using os::AccountName;
using os::ProcessRunsAs;
using os::ProcessUserSid;
using os::SidString;
using os::TSid;

// Why a call failed with `error`, as a reason and the system's text.
TFailure FailureOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:  // no such pipe
    case ERROR_PATH_NOT_FOUND:
      return {TFailureKind::NoServer, SystemText(error)};
    case ERROR_PIPE_BUSY:    // every instance is taken (client), or no new one allowed (server)
    case ERROR_SEM_TIMEOUT:  // WaitNamedPipe: none became free in time
      return {TFailureKind::Busy, SystemText(error)};
    case ERROR_FILENAME_EXCED_RANGE:
      return {TFailureKind::NameTooLong, SystemText(error)};
    default:
      return os::SystemFailure(error);  // OutOfResources or Other
  }
}

std::string PipePath(const std::string& name) { return "\\\\.\\pipe\\" + name; }

// Instances of one server's pipe that are open now (listening or connected). Shared by the
// listener and the links it hands out; each instance is counted off just before it is closed, so
// the count may be low for a moment but never high: FILE_FLAG_FIRST_PIPE_INSTANCE is then asked
// for too often (and fails, retried after a pause), never too rarely.
using TInstanceCount = std::shared_ptr<std::atomic<int>>;

void CloseInstance(THandle& pipe, const TInstanceCount& count) {
  if (!pipe.Valid()) return;
  if (count) count->fetch_sub(1);
  pipe.Reset();
}

class TPipeLink final : public TLink {
 public:
  TPipeLink(THandle pipe, THandle wake, THandle readEvent, THandle writeEvent,
            TInstanceCount instances, std::string peerAccount)
      : pipe_(std::move(pipe)),
        instances_(std::move(instances)),
        peerAccount_(std::move(peerAccount)),
        wake_(std::move(wake)),
        readEvent_(std::move(readEvent)),
        writeEvent_(std::move(writeEvent)),
        number_(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pipe_.Get()))) {
    readOv_.hEvent = readEvent_.Get();
    writeOv_.hEvent = writeEvent_.Get();
  }
  ~TPipeLink() override { Close(); }

  std::uint32_t Number() const override { return number_; }
  std::string PeerAccount() const override { return peerAccount_; }
  void Wake() override { SetEvent(wake_.Get()); }

  // A sender's write, on its own thread, while no write is in flight (so writeOv_ is free): an
  // overlapped write that completes at once (message mode: the whole message is in the pipe) has
  // gone out; one the system leaves pending stays in flight on writeOv_, with block_ and
  // writePending_ set as IssueWrite sets them, and the worker, handed it through the queue,
  // finishes it (FinishWrite). Any other error wrote nothing: a shortage or a broken pipe is the
  // worker's to meet when it writes the block itself. retry_ is the worker's and is not touched.
  TIoResult WriteNow(const TBytes& block, const TMutex& /*sendLock*/) override {
    if (block.size() > MAXDWORD) return TIoResult::Dropped;
    if (TakeInjectedShortage()) return TIoResult::NotNow;
    if (WriteFile(pipe_.Get(), block.data(), static_cast<DWORD>(block.size()), nullptr,
                  &writeOv_)) {
      return TIoResult::Done;
    }
    if (GetLastError() != ERROR_IO_PENDING) return TIoResult::NotNow;
    block_ = &block;
    writePending_ = true;
    return TIoResult::Pending;
  }

  bool StartReading(const TWorkerRole& /*worker*/) override { return IssueRead(kReadChunk); }

  TIoResult StartWrite(const TBytes& block, const TWorkerRole& /*worker*/) override {
    if (block.size() > MAXDWORD) return TIoResult::Dropped;
    block_ = &block;
    return IssueWrite();
  }

  TIoResult FinishWrite(const TWorkerRole& /*worker*/) override {
    if (retry_.Waiting()) return IssueWrite();  // the pause after a shortage is over
    DWORD written = 0;
    if (GetOverlappedResult(pipe_.Get(), &writeOv_, &written, FALSE)) {
      writePending_ = false;
      retry_.Clear();
      return TIoResult::Done;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_IO_INCOMPLETE) return TIoResult::Pending;
    writePending_ = false;
    if (IsShortage(error)) return Shortage();
    retry_.Clear();
    return TIoResult::Failed;
  }

  TEvents Wait(bool writePending, bool readWanted, const TWorkerRole& /*worker*/) override {
    // After a shortage the write is issued again when its pause is over.
    const bool retrying = writePending && retry_.Waiting();
    HANDLE handles[3];
    DWORD count = 0;
    handles[count++] = wake_.Get();
    if (writePending && writePending_) handles[count++] = writeEvent_.Get();
    if (readWanted && readPending_) handles[count++] = readEvent_.Get();
    TEvents events;
    const DWORD timeoutMs = retrying ? static_cast<DWORD>(retry_.MsUntilDue()) : INFINITE;
    DWORD result = WaitForMultipleObjects(count, handles, FALSE, timeoutMs);
    if (result == WAIT_TIMEOUT) {
      events.writeDone = true;
      return events;
    }
    if (result >= WAIT_OBJECT_0 + count) {
      broken_ = true;  // reported by the read that follows
      events.readable = true;
      return events;
    }
    // The lowest signalled handle is reported; look at the others without waiting.
    events.woken = result == WAIT_OBJECT_0 || WaitForSingleObject(wake_.Get(), 0) == WAIT_OBJECT_0;
    events.writeDone = (writePending && writePending_ && IsSet(writeEvent_)) ||
                       (retrying && retry_.MsUntilDue() == 0);
    events.readable = readWanted && readPending_ && IsSet(readEvent_);
    return events;
  }

  bool ReadAvailable(const std::function<bool(TBytes&&)>& deliver,
                     const TWorkerRole& /*worker*/) override {
    if (broken_) return false;
    bool more = true;
    for (int i = 0; more && i < kReadBurst && readPending_ && HasOverlappedIoCompleted(&readOv_);
         ++i) {
      DWORD got = 0;
      BOOL whole = GetOverlappedResult(pipe_.Get(), &readOv_, &got, FALSE);
      readPending_ = false;
      if (!whole && GetLastError() != ERROR_MORE_DATA) return false;
      received_ += got;
      DWORD want = kReadChunk;
      if (whole) {
        more = Deliver(deliver);
      } else {
        // The rest of this message: its size when the pipe tells, else as much again.
        DWORD left = 0;
        if (!PeekNamedPipe(pipe_.Get(), nullptr, 0, nullptr, nullptr, &left) || left == 0) {
          left = static_cast<DWORD>(std::min<std::size_t>(buffer_.size(), MAXDWORD / 2));
        }
        want = left;
      }
      if (!IssueRead(want)) return false;
    }
    return true;
  }

  bool Shutdown(const TWorkerRole& /*worker*/) override { return Close(); }

 private:
  // Shutdown's work; also the destructor's, on the main thread once the worker has ended.
  bool Close() {
    if (!pipe_.Valid()) return false;
    if (readPending_ || writePending_) CancelIoEx(pipe_.Get(), nullptr);
    DWORD n = 0;
    if (readPending_) GetOverlappedResult(pipe_.Get(), &readOv_, &n, TRUE);
    bool wroteWhole = writePending_ && GetOverlappedResult(pipe_.Get(), &writeOv_, &n, TRUE);
    readPending_ = false;
    writePending_ = false;
    retry_.Clear();
    CloseInstance(pipe_, instances_);
    return wroteWhole;
  }

  static bool IsSet(const THandle& event) {
    return WaitForSingleObject(event.Get(), 0) == WAIT_OBJECT_0;
  }

  // The errors by which the system says it lacks resources for the write now, not that the
  // pipe has gone.
  static bool IsShortage(DWORD error) {
    switch (error) {
      case ERROR_NO_SYSTEM_RESOURCES:
      case ERROR_NONPAGED_SYSTEM_RESOURCES:
      case ERROR_PAGED_SYSTEM_RESOURCES:
      case ERROR_WORKING_SET_QUOTA:
      case ERROR_NOT_ENOUGH_QUOTA:
      case ERROR_NOT_ENOUGH_MEMORY:
      case ERROR_OUTOFMEMORY:
      case ERROR_COMMITMENT_LIMIT:
        return true;
      default:
        return false;
    }
  }

  // Starts the overlapped write of block_.
  TIoResult IssueWrite() {
    const DWORD error = TakeInjectedShortage()
                            ? ERROR_NO_SYSTEM_RESOURCES
                            : (WriteFile(pipe_.Get(), block_->data(),
                                         static_cast<DWORD>(block_->size()), nullptr, &writeOv_)
                                   ? ERROR_SUCCESS
                                   : GetLastError());
    if (error == ERROR_SUCCESS || error == ERROR_IO_PENDING) {
      retry_.Clear();
      writePending_ = true;  // finished or not, the outcome is read from the overlapped result
      return TIoResult::Pending;
    }
    if (IsShortage(error)) return Shortage();
    retry_.Clear();
    return TIoResult::Failed;
  }

  // No resources for block_ now: written again after a pause (send_retry.h), or dropped.
  TIoResult Shortage() {
    if (retry_.Shortage(block_->size())) return TIoResult::Pending;
    return TIoResult::Dropped;
  }

  // Reads on into the current message, with room for `want` more bytes.
  bool IssueRead(DWORD want) {
    if (buffer_.size() - received_ < want) buffer_.resize(received_ + want);
    DWORD room = static_cast<DWORD>(std::min<std::size_t>(buffer_.size() - received_, MAXDWORD));
    if (!ReadFile(pipe_.Get(), buffer_.data() + received_, room, nullptr, &readOv_)) {
      DWORD error = GetLastError();
      if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) return false;
    }
    readPending_ = true;  // done or not, the event is signalled when it is
    return true;
  }

  // Hands on the message read; false when `deliver` wants no more for now.
  bool Deliver(const std::function<bool(TBytes&&)>& deliver) {
    std::size_t size = received_;
    received_ = 0;
    if (size == 0) return true;  // empty messages are never delivered
    if (size <= kReadChunk) {
      return deliver(TBytes(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(size)));
    }
    buffer_.resize(size);  // a large message: hand over the buffer itself
    TBytes message;
    message.swap(buffer_);
    return deliver(std::move(message));
  }

  const TBytes* block_ = nullptr;  // the message being written; alive until it is done
  TSendRetry retry_;               // set while block_ waits out a shortage
  THandle pipe_;
  TInstanceCount instances_;       // the server's count this instance is in; none for a client
  const std::string peerAccount_;  // read when the client was admitted; "" for a client's end
  THandle wake_;                   // auto-reset
  THandle readEvent_;              // manual-reset, as overlapped I/O needs
  THandle writeEvent_;             // manual-reset
  const std::uint32_t number_;
  OVERLAPPED readOv_{};
  OVERLAPPED writeOv_{};
  TBytes buffer_;
  std::size_t received_ = 0;  // bytes of the current message read so far
  bool readPending_ = false;
  bool writePending_ = false;
  bool broken_ = false;
};

// `instances`: the server's count `pipe` is in (none for a client's end); `peerAccount`: who the
// client runs as (a server's end only).
std::unique_ptr<TLink> MakeLink(THandle pipe, TInstanceCount instances = nullptr,
                                std::string peerAccount = "") {
  THandle wake = NewEvent(false);
  THandle readEvent = NewEvent(true);
  THandle writeEvent = NewEvent(true);
  if (!wake.Valid() || !readEvent.Valid() || !writeEvent.Valid()) {
    CloseInstance(pipe, instances);
    return nullptr;
  }
  return std::make_unique<TPipeLink>(std::move(pipe), std::move(wake), std::move(readEvent),
                                     std::move(writeEvent), std::move(instances),
                                     std::move(peerAccount));
}

// The security attributes of a server's instances: the owner is the process's user SID (named
// explicitly: the token's default owner is a group, or BUILTIN\Administrators when elevated),
// and the DACL is the admission's. Must not move once built (the attributes point into it).
class TServerSecurity {
 public:
  TServerSecurity() = default;
  ~TServerSecurity() { LocalFree(descriptor_); }
  TServerSecurity(const TServerSecurity&) = delete;
  TServerSecurity& operator=(const TServerSecurity&) = delete;

  bool Ready() const { return descriptor_ != nullptr; }
  const TSid& UserSid() const { return sid_; }
  // Who the user is, as DOMAIN\name (the account of every client OwnAccount admits).
  const std::string& UserAccount() const { return account_; }
  SECURITY_ATTRIBUTES* Attributes() { return &attributes_; }

  bool Build(TPipeAdmission admission) {
    sid_ = ProcessUserSid(GetCurrentProcessId());
    if (sid_.empty()) return false;
    const std::string user = SidString(sid_.data());
    if (user.empty()) return false;
    const char* format =
        admission == TPipeAdmission::AnyAccount ? kAnyAccountSddl : kOwnAccountSddl;
    std::vector<char> sddl(std::char_traits<char>::length(format) + 2 * user.size() + 1);
    std::snprintf(sddl.data(), sddl.size(), format, user.c_str(), user.c_str());
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.data(), SDDL_REVISION_1,
                                                              &descriptor_, nullptr)) {
      descriptor_ = nullptr;
      return false;
    }
    account_ = AccountName(sid_.data(), true);
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
    return true;
  }

 private:
  TSid sid_;
  std::string account_;
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;  // LocalAlloc'ed, self-relative
  SECURITY_ATTRIBUTES attributes_{};
};

// The account the client of the server end `pipe` runs under, from its token (identification
// level is enough to read it): DOMAIN\name or the SID's string form; "" when it cannot be read.
// Listener thread: the thread impersonates the client only while it opens the token.
std::string ClientAccount(HANDLE pipe) {
  if (!ImpersonateNamedPipeClient(pipe)) return "";
  HANDLE rawToken = nullptr;
  const BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &rawToken);
  // A thread left impersonating would act as the client from now on: never go on like that.
  if (!RevertToSelf()) std::abort();
  if (!opened) return "";
  THandle token(rawToken);
  TSid user = os::TokenUserSid(token.Get());
  return user.empty() ? "" : AccountName(user.data(), true);
}

class TPipeListener final : public TListener {
 public:
  TPipeListener(const std::string& name, TPipeAdmission admission)
      : name_(name),
        admission_(admission),
        path_(PipePath(name)),
        wake_(NewEvent(false)),
        connectEvent_(NewEvent(true)),
        instances_(std::make_shared<std::atomic<int>>(0)) {}
  ~TPipeListener() override { DropInstance(); }

  void Wake() override {
    if (wake_.Valid()) SetEvent(wake_.Get());
  }

  TFailure Listen(const TWorkerRole& /*listener*/) override {
    if (!wake_.Valid()) wake_ = NewEvent(false);
    if (!connectEvent_.Valid()) connectEvent_ = NewEvent(true);
    if (!wake_.Valid() || !connectEvent_.Valid()) return FailureOf(GetLastError());
    if (!security_.Ready() && !security_.Build(admission_)) return FailureOf(GetLastError());
    if (listening_.Valid()) return {};
    if (name_.size() > kMaxPipeName) return {TFailureKind::NameTooLong, ""};
    if (CreateInstance()) return {};
    const DWORD error = GetLastError();
    // Denied the first instance, or no instance more allowed (a holder that made its pipe with
    // fewer instances, or under Wine, which ignores the first-instance flag): someone else holds
    // a pipe of that name.
    if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) {
      return {TFailureKind::Busy, "the first instance of \\\\.\\pipe\\" + name_ +
                                      " is taken by another process (" + SystemText(error) + ")"};
    }
    return FailureOf(error);
  }

  TAccepted Accept(const TWorkerRole& /*listener*/) override {
    HANDLE handles[2] = {wake_.Get(), connectEvent_.Get()};
    DWORD result = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (result == WAIT_OBJECT_0) return NoLink();
    if (result != WAIT_OBJECT_0 + 1) return os::SystemFailure(GetLastError());
    DWORD unused = 0;
    bool connected =
        !connecting_ || GetOverlappedResult(listening_.Get(), &overlapped_, &unused, FALSE);
    connecting_ = false;
    ResetEvent(connectEvent_.Get());
    THandle client = std::move(listening_);
    // The next instance right away, so that arriving clients find one (if this fails, Listen
    // tries again after a pause).
    CreateInstance();
    if (!connected || !Admitted(client.Get())) {
      CloseInstance(client, instances_);  // unread
      return NoLink();
    }
    std::string account = admission_ == TPipeAdmission::OwnAccount ? security_.UserAccount()
                                                                   : ClientAccount(client.Get());
    return TAccepted(MakeLink(std::move(client), instances_, std::move(account)));
  }

  void Sleep(std::uint32_t ms, const TWorkerRole& /*listener*/) override {
    if (!wake_.Valid()) {
      ::Sleep(ms == kForever ? 100 : std::min<std::uint32_t>(ms, 100));
      return;
    }
    WaitForSingleObject(wake_.Get(), ms == kForever ? INFINITE : ms);
  }

 private:
  bool CreateInstance() {
    // Holding no instance, we create the pipe itself: it must not exist already.
    const DWORD first = instances_->load() == 0 ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0;
    THandle pipe(CreateNamedPipeA(
        path_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | first,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, kDefaultWaitMs,
        security_.Attributes()));
    if (!pipe.Valid()) return false;
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = connectEvent_.Get();
    ResetEvent(connectEvent_.Get());
    if (!ConnectNamedPipe(pipe.Get(), &overlapped_)) {
      switch (GetLastError()) {
        case ERROR_IO_PENDING:
          connecting_ = true;
          break;
        case ERROR_PIPE_CONNECTED:  // a client came between creation and this call
          connecting_ = false;
          SetEvent(connectEvent_.Get());
          break;
        default:  // ERROR_NO_DATA: it came and went already
          return false;
      }
    } else {
      connecting_ = false;
      SetEvent(connectEvent_.Get());
    }
    instances_->fetch_add(1);
    listening_ = std::move(pipe);
    return true;
  }

  void DropInstance() {
    if (connecting_ && listening_.Valid()) {
      DWORD unused = 0;
      CancelIoEx(listening_.Get(), &overlapped_);
      GetOverlappedResult(listening_.Get(), &overlapped_, &unused, TRUE);
    }
    connecting_ = false;
    CloseInstance(listening_, instances_);
  }

  // OwnAccount: the client process's token user must be ours. AnyAccount: the DACL decided.
  bool Admitted(HANDLE pipe) {
    if (admission_ == TPipeAdmission::AnyAccount) return true;
    ULONG processId = 0;
    return GetNamedPipeClientProcessId(pipe, &processId) &&
           ProcessRunsAs(processId, security_.UserSid());
  }

  const std::string name_;
  const TPipeAdmission admission_;
  const std::string path_;
  THandle wake_;          // auto-reset
  THandle connectEvent_;  // manual-reset
  TServerSecurity security_;
  THandle listening_;  // the instance waiting for a client
  TInstanceCount instances_;
  OVERLAPPED overlapped_{};
  bool connecting_ = false;  // ConnectNamedPipe on listening_ is pending
};

// A client's end of a pipe whose server is not trusted yet.
class TOpenedNamedPipe final : public TOpenedPipe {
 public:
  explicit TOpenedNamedPipe(THandle pipe) : pipe_(std::move(pipe)) {}

  bool ServedBy(const std::string& account) override {
    refusal_.clear();
    TResult<TSid> expected = os::AccountSid(account);
    if (!expected) {
      refusal_ = expected.Failure().detail;  // an unknown account lets nobody pass
      return false;
    }
    const TPipeVerdict verdict = CheckPipeServer(pipe_.Get(), expected.Value());
    // A wrong owner is named by the shared half; a wrong DACL says why here.
    if (verdict.trust == TPipeVerdict::TTrust::WrongDacl) refusal_ = verdict.detail;
    return verdict.Trusted();
  }

  std::string ServerAccount() override { return PipeOwnerName(pipe_.Get()); }

  std::string Refusal() override { return refusal_; }

  TResult<std::unique_ptr<TLink>> MakeLink() override {
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(pipe_.Get(), &mode, nullptr, nullptr)) {
      return FailureOf(GetLastError());
    }
    std::unique_ptr<TLink> link = pipes_detail::MakeLink(std::move(pipe_));
    if (!link) return FailureOf(GetLastError());
    return link;
  }

 private:
  THandle pipe_;
  std::string refusal_;  // why the last ServedBy said no, when its owner was right
};

}  // namespace

std::unique_ptr<TListener> MakeListener(const std::string& pipeName, TPipePlace /*place*/,
                                        TPipeAdmission admission) {
  return std::make_unique<TPipeListener>(pipeName, admission);
}

TResult<std::unique_ptr<TOpenedPipe>> OpenClient(const std::string& pipeName, TPipePlace /*place*/,
                                                 std::uint32_t waitMs) {
  if (pipeName.size() > kMaxPipeName) return TFailure{TFailureKind::NameTooLong, ""};
  const std::string path = PipePath(pipeName);
  const ULONGLONG deadline = GetTickCount64() + waitMs;
  THandle pipe;
  for (;;) {
    pipe = THandle(CreateFileA(
        path.c_str(), kClientRights, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe.Valid()) break;
    // No such pipe (ERROR_FILE_NOT_FOUND) or any other failure: at once. All instances busy:
    // wait for one within the time left, then try again.
    const DWORD error = GetLastError();
    ULONGLONG now = GetTickCount64();
    if (error != ERROR_PIPE_BUSY || now >= deadline) return FailureOf(error);
    if (!WaitNamedPipeA(path.c_str(), static_cast<DWORD>(deadline - now))) {
      return FailureOf(GetLastError());
    }
  }
  return std::unique_ptr<TOpenedPipe>(std::make_unique<TOpenedNamedPipe>(std::move(pipe)));
}

std::string ComputerName() {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof name;
  if (!GetComputerNameA(name, &size)) return "";
  return std::string(name, size);
}

}  // namespace zrv::pipes_detail
