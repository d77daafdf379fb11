// TPipeClient: the connect (with the order of its peer check, ConnectClient), the state kept
// from one connection to the next, and its one connection at a time.
//
// Owns: the client core (TClientCore), which owns the send queue (it outlives connections:
// blocks still queued when a connection ends go first on the next one), the current connection
// and the connections told to stop whose workers have not been joined yet.
// Threads: everything here runs on the main thread, except the connection's worker
// (connection.cpp) and, while every instance of the pipe is busy, a connector thread that waits
// for room so the main thread does not have to.
// Ends: Disconnect and the destructor stop the current worker; Disconnect(true) and the
// destructor join every worker; a worker that ends by itself is joined when its Ended notice
// runs. The connector thread is joined by the Connect that started it.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "platform/app/app.h"
#include "platform/app/main_thread.h"
#include "platform/os/user.h"
#include "platform/pipes/connection.h"
#include "platform/pipes/pipes.h"
#include "platform/pipes/pipes_internal.h"

namespace zrv {

namespace {

using pipes_detail::RetireFrom;
using pipes_detail::TBytes;
using pipes_detail::TConnection;
using pipes_detail::TConnections;
using pipes_detail::TConnectResult;
using pipes_detail::TCore;
using pipes_detail::TSendQueue;

constexpr char kClientConnected[] = "Cannot change property when client is connected!";
constexpr char kInvalidName[] = "Invalid pipe name specified!";

bool EqualsNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// "." , empty, or this computer's name: the pipe is on this machine.
bool IsLocalServer(const std::string& serverName) {
  return serverName.empty() || serverName == "." ||
         EqualsNoCase(serverName, pipes_detail::ComputerName());
}

class TClientCore final : public TCore {
 public:
  using TCore::TCore;

  void Ended(std::uint64_t id) override ZRV_REQUIRES_MAIN_THREAD {
    if (current_ && current_->Id() == id) {
      std::unique_ptr<TConnection> connection = std::move(current_);
      connected_ = false;
      connection->Join();
      return;
    }
    RetireFrom(retiring_, id);
  }

  void StopCurrent() ZRV_REQUIRES_MAIN_THREAD {
    connected_ = false;
    if (!current_) return;
    current_->Stop();
    retiring_.push_back(std::move(current_));
  }

  void JoinRetiring() ZRV_REQUIRES_MAIN_THREAD {
    while (!retiring_.empty()) RetireFrom(retiring_, retiring_.back()->Id());
  }

  // A connection that passed the check gets its worker; false (lastFailure_ set) when no thread
  // can be started.
  bool Adopt(std::unique_ptr<pipes_detail::TLink> link) ZRV_REQUIRES_MAIN_THREAD {
    auto connection = std::make_unique<TConnection>(*this, std::move(link), &queue_);
    try {
      connection->Start();
    } catch (const std::exception& e) {
      lastFailure_ = {TFailureKind::OutOfResources, e.what()};
      return false;
    }
    current_ = std::move(connection);
    connected_ = true;
    lastFailure_ = {};
    return true;
  }

  std::string serverName_ ZRV_MAIN_THREAD_ONLY;
  std::string pipeName_ ZRV_MAIN_THREAD_ONLY;
  TPipePlace place_ ZRV_MAIN_THREAD_ONLY = TPipePlace::User;
  std::string account_ ZRV_MAIN_THREAD_ONLY;
  bool connected_ ZRV_MAIN_THREAD_ONLY = false;
  TFailure lastFailure_ ZRV_MAIN_THREAD_ONLY;  // why the last Connect failed
  // Declared before the connections, which serve it, so it outlives them.
  TSendQueue queue_;

 private:
  std::unique_ptr<TConnection> current_ ZRV_MAIN_THREAD_ONLY;
  TConnections retiring_ ZRV_MAIN_THREAD_ONLY;  // told to stop, worker not yet joined
};

// Every instance of the pipe is busy (Linux: the server's backlog is full): the connect that
// waits up to `waitMs` for room runs on a thread of its own, and the main thread goes on with its
// work meanwhile, so that whoever holds a server's instances cannot stall the agent's main
// thread. The thread ends within `waitMs` (the system's wait is bounded) and is joined here.
TConnectResult ConnectWaitingForRoom(const std::string& pipeName, TPipePlace place,
                                     std::uint32_t waitMs,
                                     const std::string& account) ZRV_REQUIRES_MAIN_THREAD {
  struct TAttempt {
    std::atomic<bool> done{false};
    TConnectResult result{TFailure{TFailureKind::Other, "not tried"}};  // set by the connector
  };
  auto attempt = std::make_shared<TAttempt>();
  std::thread connector;
  try {
    connector = std::thread([attempt, pipeName, place, waitMs, account] {
      attempt->result = pipes_detail::ConnectClient(pipeName, place, waitMs, account);
      attempt->done.store(true);
      Application().Wake();
    });
  } catch (const std::exception& e) {
    return TFailure{TFailureKind::OutOfResources, e.what()};
  }
  struct TJoin {
    std::thread& thread;
    ~TJoin() { thread.join(); }  // also when work done meanwhile throws
  } join{connector};
  // Nested entry N1 (docs/architecture.md, "Where handlers run nested"): handlers run here; a
  // session end met meanwhile is held until this returns.
  Application().ProcessMessagesUntil([&attempt] { return attempt->done.load(); });
  return std::move(attempt->result);
}

}  // namespace

struct TPipeClient::TImpl {
  std::shared_ptr<TClientCore> core;
};

TPipeClient::TPipeClient()
    : impl_(new TImpl{std::make_shared<TClientCore>(static_cast<void*>(this), OnPipeMessage)}) {
  ZRV_ASSERT_MAIN_THREAD();
  impl_->core->account_ = os::RunAsServerAccount();
}

TPipeClient::~TPipeClient() {
  ZRV_ASSERT_MAIN_THREAD();
  TClientCore& core = *impl_->core;
  core.alive_ = false;
  core.StopCurrent();
  core.JoinRetiring();
}

void TPipeClient::SetServerName(const std::string& name) {
  ZRV_ASSERT_MAIN_THREAD();
  if (impl_->core->connected_) throw EPipeException(kClientConnected);
  impl_->core->serverName_ = name;
}

const std::string& TPipeClient::ServerName() const {
  ZRV_ASSERT_MAIN_THREAD();
  return impl_->core->serverName_;
}

void TPipeClient::SetPipeName(const std::string& name) {
  ZRV_ASSERT_MAIN_THREAD();
  if (impl_->core->connected_) throw EPipeException(kClientConnected);
  if (!IsValidPipeName(name)) throw EPipeException(kInvalidName);
  impl_->core->pipeName_ = name;
}

const std::string& TPipeClient::PipeName() const {
  ZRV_ASSERT_MAIN_THREAD();
  return impl_->core->pipeName_;
}

void TPipeClient::SetPlace(TPipePlace place) {
  ZRV_ASSERT_MAIN_THREAD();
  if (impl_->core->connected_) throw EPipeException(kClientConnected);
  impl_->core->place_ = place;
}

TPipePlace TPipeClient::Place() const {
  ZRV_ASSERT_MAIN_THREAD();
  return impl_->core->place_;
}

void TPipeClient::SetServerAccount(const std::string& account) {
  ZRV_ASSERT_MAIN_THREAD();
  impl_->core->account_ = account;
}

const std::string& TPipeClient::ServerAccount() const {
  ZRV_ASSERT_MAIN_THREAD();
  return impl_->core->account_;
}

bool TPipeClient::Connect(std::uint32_t waitMs) {
  ZRV_ASSERT_MAIN_THREAD();
  TClientCore& core = *impl_->core;
  if (core.connected_) return true;
  if (!IsValidPipeName(core.pipeName_)) {
    core.lastFailure_ = {TFailureKind::Other, "invalid pipe name"};
    return false;
  }
  // A server on another machine cannot be checked for its account: never trusted.
  if (!IsLocalServer(core.serverName_)) {
    core.lastFailure_ = {TFailureKind::Refused, "server on another computer"};
    return false;
  }
  TConnectResult result =
      pipes_detail::ConnectClient(core.pipeName_, core.place_, 0, core.account_);
  if (!result && result.Failure().kind == TFailureKind::Busy && waitMs > 0) {
    result = ConnectWaitingForRoom(core.pipeName_, core.place_, waitMs, core.account_);
  }
  if (!result) {
    core.lastFailure_ = result.Failure();
    if (core.lastFailure_.kind == TFailureKind::None) core.lastFailure_.kind = TFailureKind::Other;
    return false;
  }
  return core.Adopt(std::move(result).Value());
}

bool TPipeClient::Connected() const {
  ZRV_ASSERT_MAIN_THREAD();
  return impl_->core->connected_;
}

const TFailure& TPipeClient::LastFailure() const {
  ZRV_ASSERT_MAIN_THREAD();
  return impl_->core->lastFailure_;
}

bool TPipeClient::Write(const void* data, std::size_t count) {
  ZRV_ASSERT_MAIN_THREAD();
  TClientCore& core = *impl_->core;
  if (!core.connected_) return false;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  core.queue_.Push(std::make_shared<const TBytes>(bytes, bytes + count));
  return true;
}

void TPipeClient::Disconnect(bool wait) {
  ZRV_ASSERT_MAIN_THREAD();
  TClientCore& core = *impl_->core;
  core.StopCurrent();
  if (wait) core.JoinRetiring();
}

// The client's connect: the backend opens the pipe and says who serves it; the check comes here,
// once for every platform, before anything is read or written.
pipes_detail::TConnectResult pipes_detail::ConnectClient(const std::string& pipeName,
                                                         TPipePlace place, std::uint32_t waitMs,
                                                         const std::string& account) {
  TFailure placeFailure = CheckPlace(pipeName, place, account);
  if (placeFailure.Failed()) return placeFailure;
  TResult<std::unique_ptr<TOpenedPipe>> openedOrFailure = OpenClient(pipeName, place, waitMs);
  if (!openedOrFailure) return openedOrFailure.Failure();
  std::unique_ptr<TOpenedPipe> opened = std::move(openedOrFailure).Value();
  // The account is looked up only now: with no server (the agent's idle state) a pass costs no
  // account lookup. An unknown account lets nobody pass. A refused end is closed unread.
  if (!opened->ServedBy(account)) {
    std::string why = opened->Refusal();
    if (why.empty()) {
      const std::string server = opened->ServerAccount();
      why =
          "server runs as " + (server.empty() ? "an unknown account" : server) + ", not " + account;
    }
    return TFailure{TFailureKind::Refused, std::move(why)};
  }
  return opened->MakeLink();
}

}  // namespace zrv
