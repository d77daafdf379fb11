// Windows backend of the pipe components: a pipe named N is the named pipe \\.\pipe\N, message
// type, read in message mode, all I/O overlapped. A message of any size arrives whole: a read
// that ends in ERROR_MORE_DATA is continued into a larger buffer until the message is complete.
//
// Peer checks:
//  - a client opens the pipe with SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, so the server
//    can learn who it is but never act as the user; it then accepts the server only by the owner
//    of the pipe object it holds (GetSecurityInfo, OWNER_SECURITY_INFORMATION: the handle was
//    opened for reading, which includes READ_CONTROL): the owner must be the configured account's
//    SID, or BUILTIN\Administrators when that account is LocalSystem (the default owner of what
//    LocalSystem creates). A pipe that reports no owner is refused. The check needs no access to
//    the server's process or token (a standard user may not open a LocalSystem token) and cannot
//    be fooled by the reuse of a process id;
//  - the server creates every instance with PIPE_REJECT_REMOTE_CLIENTS and a security descriptor
//    whose owner is the user running it (explicit: left to default, the owner would be the token's
//    default owner, a group) and whose DACL grants access to that user and nobody else. While it
//    holds no instance of its pipe it creates the first with FILE_FLAG_FIRST_PIPE_INSTANCE, so it
//    never joins a pipe that another account created first (whose security would govern ours).
//    It admits a client only when the token user of the client process
//    (GetNamedPipeClientProcessId) is that same user.
// This file says who serves a pipe (its owner, by name for a refusal's text: LookupAccountSid);
// the client's check itself is made in the shared half (ConnectClient in pipes.cpp). Failures
// say why (TPipeFailure): the system's error code becomes one of the reasons and the system's
// text (FailureOf).
#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/handle_win.h"
#include "platform/pipes/pipes_internal.h"
#include "platform/pipes/send_retry.h"

namespace zrv::pipes_detail {
namespace {

constexpr DWORD kReadChunk = 64 * 1024;    // first read of each message
constexpr DWORD kPipeBuffer = 64 * 1024;   // advisory in/out buffer sizes of an instance
constexpr DWORD kDefaultWaitMs = 1000;     // what WaitNamedPipe(NMPWAIT_USE_DEFAULT_WAIT) waits
constexpr int kReadBurst = 64;             // messages read per wake-up, so writes get their turn
constexpr std::size_t kMaxPipeName = 256;  // longest name after \\.\pipe\ the system takes

using os::THandle;

THandle NewEvent(bool manualReset) {
  return THandle(CreateEventA(nullptr, manualReset ? TRUE : FALSE, FALSE, nullptr));
}

using TSid = std::vector<BYTE>;

// The user SID in the token of process `processId`.
bool ProcessUserSid(DWORD processId, TSid& sid) {
  THandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
  if (!process.Valid()) return false;
  HANDLE rawToken = nullptr;
  if (!OpenProcessToken(process.Get(), TOKEN_QUERY, &rawToken)) return false;
  THandle token(rawToken);
  DWORD size = 0;
  GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return false;
  std::vector<BYTE> buffer(size);
  if (!GetTokenInformation(token.Get(), TokenUser, buffer.data(), size, &size)) return false;
  PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  if (!IsValidSid(user)) return false;
  const BYTE* begin = static_cast<const BYTE*>(user);
  sid.assign(begin, begin + GetLengthSid(user));
  return true;
}

bool ProcessRunsAs(DWORD processId, const TSid& expected) {
  TSid actual;
  return ProcessUserSid(processId, actual) &&
         EqualSid(const_cast<BYTE*>(actual.data()), const_cast<BYTE*>(expected.data()));
}

// The SID of `account`; false when there is no such account (or it cannot be looked up).
bool AccountSid(const std::string& account, TSid& sid) {
  if (account.empty()) return false;
  DWORD sidSize = 0;
  DWORD domainSize = 0;
  SID_NAME_USE use;
  LookupAccountNameA(nullptr, account.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
  if (sidSize == 0) return false;
  TSid buffer(sidSize);
  std::vector<char> domain(domainSize + 1);
  if (!LookupAccountNameA(nullptr, account.c_str(), buffer.data(), &sidSize, domain.data(),
                          &domainSize, &use) ||
      !IsValidSid(buffer.data())) {
    return false;
  }
  sid = std::move(buffer);
  return true;
}

// The owner SID of the pipe object `pipe`, as bytes; empty when it reports none.
TSid PipeOwner(HANDLE pipe) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &descriptor) != ERROR_SUCCESS) {
    return {};
  }
  TSid sid;
  if (owner != nullptr && IsValidSid(owner)) {
    const BYTE* begin = static_cast<const BYTE*>(owner);
    sid.assign(begin, begin + GetLengthSid(owner));
  }
  LocalFree(descriptor);
  return sid;
}

// True when the owner of the pipe object `pipe` (a client's handle, opened with READ_CONTROL) is
// `expected`, or BUILTIN\Administrators when `expected` is LocalSystem. No owner: false.
bool PipeOwnedBy(HANDLE pipe, const TSid& expected) {
  TSid owner = PipeOwner(pipe);
  if (owner.empty()) return false;
  PSID wanted = const_cast<BYTE*>(expected.data());
  return EqualSid(owner.data(), wanted) ||
         (IsWellKnownSid(wanted, WinLocalSystemSid) &&
          IsWellKnownSid(owner.data(), WinBuiltinAdministratorsSid));
}

// The account name of `sid` (without its domain); its string form ("S-1-...") when it names no
// account; "" when it is not even that.
std::string AccountName(TSid sid) {
  char name[256] = {};
  char domain[256] = {};
  DWORD nameSize = sizeof name;
  DWORD domainSize = sizeof domain;
  SID_NAME_USE use;
  if (LookupAccountSidA(nullptr, sid.data(), name, &nameSize, domain, &domainSize, &use)) {
    return name;
  }
  char* text = nullptr;
  if (!ConvertSidToStringSidA(sid.data(), &text)) return "";
  std::string result = text;
  LocalFree(text);
  return result;
}

// The system's text for `error`, without its line end and closing full stop; "error N" when the
// system has none.
std::string SystemText(DWORD error) {
  char buffer[512] = {};
  DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                     MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer, sizeof buffer, nullptr);
  std::string text(buffer, length);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' ')) {
    text.pop_back();
  }
  return text.empty() ? "error " + std::to_string(error) : text;
}

// Why a call failed with `error`, as a reason and the system's text.
TPipeFailure FailureOf(DWORD error) {
  TPipeError reason;
  switch (error) {
    case ERROR_FILE_NOT_FOUND:  // no such pipe
    case ERROR_PATH_NOT_FOUND:
      reason = TPipeError::NoServer;
      break;
    case ERROR_PIPE_BUSY:    // every instance is taken (client), or no new one allowed (server)
    case ERROR_SEM_TIMEOUT:  // WaitNamedPipe: none became free in time
      reason = TPipeError::Busy;
      break;
    case ERROR_FILENAME_EXCED_RANGE:
      reason = TPipeError::NameTooLong;
      break;
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NONPAGED_SYSTEM_RESOURCES:
    case ERROR_PAGED_SYSTEM_RESOURCES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NOT_ENOUGH_QUOTA:
    case ERROR_TOO_MANY_OPEN_FILES:
      reason = TPipeError::OutOfResources;
      break;
    default:
      reason = TPipeError::Other;
      break;
  }
  return {reason, SystemText(error)};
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
            TInstanceCount instances)
      : pipe_(std::move(pipe)),
        instances_(std::move(instances)),
        wake_(std::move(wake)),
        readEvent_(std::move(readEvent)),
        writeEvent_(std::move(writeEvent)),
        number_(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pipe_.Get()))) {
    readOv_.hEvent = readEvent_.Get();
    writeOv_.hEvent = writeEvent_.Get();
  }
  ~TPipeLink() override { Shutdown(); }

  std::uint32_t Number() const override { return number_; }
  void Wake() override { SetEvent(wake_.Get()); }
  bool StartReading() override { return IssueRead(kReadChunk); }

  TIoResult StartWrite(const TBytes& block) override {
    if (block.size() > MAXDWORD) return TIoResult::Dropped;
    block_ = &block;
    return IssueWrite();
  }

  TIoResult FinishWrite() override {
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

  TEvents Wait(bool writePending, bool readWanted) override {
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

  bool ReadAvailable(const std::function<bool(TBytes&&)>& deliver) override {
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

  bool Shutdown() override {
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

 private:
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
  TInstanceCount instances_;  // the server's count this instance is in; none for a client
  THandle wake_;              // auto-reset
  THandle readEvent_;         // manual-reset, as overlapped I/O needs
  THandle writeEvent_;        // manual-reset
  const std::uint32_t number_;
  OVERLAPPED readOv_{};
  OVERLAPPED writeOv_{};
  TBytes buffer_;
  std::size_t received_ = 0;  // bytes of the current message read so far
  bool readPending_ = false;
  bool writePending_ = false;
  bool broken_ = false;
};

// `instances`: the server's count `pipe` is in (none for a client's end).
std::unique_ptr<TLink> MakeLink(THandle pipe, TInstanceCount instances = nullptr) {
  THandle wake = NewEvent(false);
  THandle readEvent = NewEvent(true);
  THandle writeEvent = NewEvent(true);
  if (!wake.Valid() || !readEvent.Valid() || !writeEvent.Valid()) {
    CloseInstance(pipe, instances);
    return nullptr;
  }
  return std::make_unique<TPipeLink>(std::move(pipe), std::move(wake), std::move(readEvent),
                                     std::move(writeEvent), std::move(instances));
}

// Security attributes that let only the current user open the pipe: the user's SID as the owner
// and a DACL with one ACE, GENERIC_ALL for that SID. Must not move once built (the attributes
// point into it).
class TOwnerOnly {
 public:
  bool Ready() const { return ready_; }
  const TSid& UserSid() const { return sid_; }
  SECURITY_ATTRIBUTES* Attributes() { return &attributes_; }

  bool Build() {
    if (!ProcessUserSid(GetCurrentProcessId(), sid_)) return false;
    DWORD aclSize =
        sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid_.data());
    acl_.assign((aclSize + sizeof(DWORD) - 1) / sizeof(DWORD), 0);
    auto* acl = reinterpret_cast<PACL>(acl_.data());
    if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid_.data()) ||
        !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&descriptor_, sid_.data(), FALSE) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE)) {
      return false;
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    ready_ = true;
    return true;
  }

 private:
  bool ready_ = false;
  TSid sid_;
  std::vector<DWORD> acl_;  // DWORD elements: an ACL must be DWORD-aligned
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

class TPipeListener final : public TListener {
 public:
  explicit TPipeListener(const std::string& name)
      : name_(name),
        path_(PipePath(name)),
        wake_(NewEvent(false)),
        connectEvent_(NewEvent(true)),
        instances_(std::make_shared<std::atomic<int>>(0)) {}
  ~TPipeListener() override { DropInstance(); }

  void Wake() override {
    if (wake_.Valid()) SetEvent(wake_.Get());
  }

  TPipeFailure Listen() override {
    if (!wake_.Valid()) wake_ = NewEvent(false);
    if (!connectEvent_.Valid()) connectEvent_ = NewEvent(true);
    if (!wake_.Valid() || !connectEvent_.Valid()) return FailureOf(GetLastError());
    if (!security_.Ready() && !security_.Build()) return FailureOf(GetLastError());
    if (listening_.Valid()) return {};
    if (name_.size() > kMaxPipeName) return {TPipeError::NameTooLong, ""};
    if (CreateInstance()) return {};
    const DWORD error = GetLastError();
    // Denied the first instance: someone else holds a pipe of that name.
    if (error == ERROR_ACCESS_DENIED) return {TPipeError::Busy, SystemText(error)};
    return FailureOf(error);
  }

  TAccepted Accept() override {
    HANDLE handles[2] = {wake_.Get(), connectEvent_.Get()};
    DWORD result = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (result == WAIT_OBJECT_0) return {};
    if (result != WAIT_OBJECT_0 + 1) {
      TAccepted out;
      out.failed = true;
      return out;
    }
    DWORD unused = 0;
    bool connected =
        !connecting_ || GetOverlappedResult(listening_.Get(), &overlapped_, &unused, FALSE);
    connecting_ = false;
    ResetEvent(connectEvent_.Get());
    THandle client = std::move(listening_);
    // The next instance right away, so that arriving clients find one (if this fails, Listen
    // tries again after a pause).
    CreateInstance();
    if (!connected || !ClientIsOurUser(client.Get())) {
      CloseInstance(client, instances_);  // unread
      return {};
    }
    TAccepted out;
    out.link = MakeLink(std::move(client), instances_);
    return out;
  }

  void Sleep(std::uint32_t ms) override {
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

  bool ClientIsOurUser(HANDLE pipe) {
    ULONG processId = 0;
    return GetNamedPipeClientProcessId(pipe, &processId) &&
           ProcessRunsAs(processId, security_.UserSid());
  }

  const std::string name_;
  const std::string path_;
  THandle wake_;          // auto-reset
  THandle connectEvent_;  // manual-reset
  TOwnerOnly security_;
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
    TSid expected;
    return AccountSid(account, expected) && PipeOwnedBy(pipe_.Get(), expected);
  }

  std::string ServerAccount() override {
    TSid owner = PipeOwner(pipe_.Get());
    return owner.empty() ? "" : AccountName(std::move(owner));
  }

  std::unique_ptr<TLink> MakeLink(TPipeFailure& failure) override {
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(pipe_.Get(), &mode, nullptr, nullptr)) {
      failure = FailureOf(GetLastError());
      return nullptr;
    }
    std::unique_ptr<TLink> link = pipes_detail::MakeLink(std::move(pipe_));
    if (!link) failure = FailureOf(GetLastError());
    return link;
  }

 private:
  THandle pipe_;
};

}  // namespace

std::unique_ptr<TListener> MakeListener(const std::string& pipeName, TPipePlace /*place*/,
                                        TPipeAdmission /*admission*/) {
  return std::make_unique<TPipeListener>(pipeName);
}

std::unique_ptr<TOpenedPipe> OpenClient(const std::string& pipeName, TPipePlace /*place*/,
                                        std::uint32_t waitMs, TPipeFailure& failure) {
  if (pipeName.size() > kMaxPipeName) {
    failure = {TPipeError::NameTooLong, ""};
    return nullptr;
  }
  const std::string path = PipePath(pipeName);
  const ULONGLONG deadline = GetTickCount64() + waitMs;
  THandle pipe;
  for (;;) {
    pipe = THandle(CreateFileA(
        path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe.Valid()) break;
    // No such pipe (ERROR_FILE_NOT_FOUND) or any other failure: at once. All instances busy:
    // wait for one within the time left, then try again.
    const DWORD error = GetLastError();
    ULONGLONG now = GetTickCount64();
    if (error != ERROR_PIPE_BUSY || now >= deadline) {
      failure = FailureOf(error);
      return nullptr;
    }
    if (!WaitNamedPipeA(path.c_str(), static_cast<DWORD>(deadline - now))) {
      failure = FailureOf(GetLastError());
      return nullptr;
    }
  }
  return std::make_unique<TOpenedNamedPipe>(std::move(pipe));
}

std::string ComputerName() {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof name;
  if (!GetComputerNameA(name, &size)) return "";
  return std::string(name, size);
}

}  // namespace zrv::pipes_detail
