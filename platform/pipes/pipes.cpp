// The shared half of TPipeClient and TPipeServer: property rules, the send queues, the worker
// and listener threads and everything they hand to the main thread, and the order of the client's
// peer check (ConnectClient). The backends (pipes_win.cpp, pipes_posix.cpp) only wrap the
// system's pipe objects and say who the peer is; see pipes_internal.h.
//
// Threads and ownership:
//  - A component owns a core (TClientCore / TServerCore) through a shared_ptr. The core holds all
//    main-thread state and owns every TConnection and listener run, each with its own thread.
//  - A component joins all of its threads before it lets go of its core, so a worker may use its
//    core freely; work a worker posts to the main thread holds only a weak_ptr to the core and
//    becomes a no-op once the component is gone.
//  - Send queues are touched on the main thread only: a worker leases blocks through a
//    synchronous main-thread request and settles the lease (how many went out) the same way.
#include "platform/pipes/pipes.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <deque>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "platform/app/app.h"
#include "platform/app/main_thread.h"
#include "platform/app/mutex.h"
#include "platform/os/user.h"
#include "platform/pipes/pipes_internal.h"

namespace zrv {

EPipeException::EPipeException(std::string message)
    : Exception(std::move(message), __builtin_return_address(0)) {}

bool IsValidPipeName(const std::string& name) {
  constexpr std::size_t kMaxPipeName = 63;
  return !name.empty() && name.size() <= kMaxPipeName && name.find('\\') == std::string::npos;
}

namespace {

using pipes_detail::TBlock;
using pipes_detail::TBytes;
using pipes_detail::TConnectResult;
using pipes_detail::TEvents;
using pipes_detail::TIoResult;
using pipes_detail::TLink;
using pipes_detail::TListener;

constexpr char kClientConnected[] = "Cannot change property when client is connected!";
constexpr char kServerActive[] = "Cannot change property while server is active!";
constexpr char kInvalidName[] = "Invalid pipe name specified!";

constexpr std::size_t kMaxBroadcast = 65535;  // longest message Broadcast queues
constexpr std::size_t kMaxBatch = 256;        // blocks a worker takes per main-thread request

// Main thread: waits until `done` holds, serving other threads' synchronous requests meanwhile
// (a worker may be blocked in one). Whatever makes `done` true wakes the main thread (a worker
// or listener calls Wake as it ends).
template <typename TDone>
void WaitServing(TDone done) {
  TApplication& app = Application();
  while (!done()) {
    if (!app.ServeRequests() && !done()) app.WaitForRequest(std::nullopt);
  }
}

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

// Blocks waiting to be sent, oldest first. Main thread only.
// The front blocks are leased to one connection's worker at a time and later settled: those that
// went out leave the queue, the rest stay at the front for whichever connection comes next. With
// one lease at a time, a connection that replaces a dying one never sends blocks the old one may
// still be sending.
class TSendQueue {
 public:
  void Push(TBlock block) { blocks_.push_back(std::move(block)); }
  bool Empty() const { return blocks_.empty(); }
  std::uint64_t Holder() const { return holder_; }
  // Blocks queued beyond the current lease.
  bool MoreThanLeased() const { return blocks_.size() > leased_; }

  // Leases the front blocks to `holder`, unless some connection holds a lease already.
  std::vector<TBlock> Lease(std::uint64_t holder) {
    std::vector<TBlock> batch;
    if (holder_ != 0 || blocks_.empty()) return batch;
    std::size_t n = std::min(blocks_.size(), kMaxBatch);
    batch.assign(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(n));
    holder_ = holder;
    leased_ = n;
    return batch;
  }

  // Ends `holder`'s lease (if it holds one): its first `sent` blocks have gone out.
  void Settle(std::uint64_t holder, std::size_t sent) {
    if (holder_ != holder) return;
    sent = std::min(sent, leased_);
    blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(sent));
    holder_ = 0;
    leased_ = 0;
  }

 private:
  std::deque<TBlock> blocks_;
  std::uint64_t holder_ = 0;  // connection id; 0: nobody
  std::size_t leased_ = 0;
};

class TCore : public std::enable_shared_from_this<TCore> {
 public:
  TCore(void* sender, const TOnPipeMessage& handler) : sender_(sender), handler_(handler) {}
  virtual ~TCore() = default;
  TCore(const TCore&) = delete;
  TCore& operator=(const TCore&) = delete;

  // Main thread: one whole received message. Nothing happens once the component is gone.
  void Deliver(std::uint32_t pipe, TBytes&& message) {
    ZRV_ASSERT_MAIN_THREAD();
    if (!alive_ || message.empty()) return;
    TOnPipeMessage handler = handler_;  // the handler may destroy the component
    if (!handler) return;
    TStream stream(std::move(message));
    handler(sender_, pipe, stream);
  }
  // Main thread: the worker of connection `id` has ended (posted by the worker).
  virtual void Ended(std::uint64_t id) = 0;
  // Main thread: a worker has settled its lease at its end.
  virtual void Settled() {}

  // Main thread: blocks were queued. Each idle worker is handed them at once, so they go out
  // while the caller goes on (a handler that writes and then traces does not hold its reply);
  // a worker busy with a batch takes the rest through a main-thread request when it is done.
  void OfferQueued() { Offer(); }

  bool alive_ = true;  // false from the component's destructor on

 protected:
  // Main thread: hands queued blocks to every connection whose worker can take them.
  virtual void Offer() = 0;

 private:
  void* sender_;
  const TOnPipeMessage& handler_;  // the component's OnPipeMessage; used only while alive_
};

// What one connection has handed to the main thread that the main thread has not delivered yet.
// Its worker stops reading from the connection while the inbox is full, so a peer that sends
// faster than the handlers run fills the system's pipe buffer, not our memory: a connection holds
// at most kInboxMessages messages or kInboxBytes bytes here, plus the one message that crossed
// the bound. Shared by the worker (fills) and the posted deliveries (empty it, main thread).
class TInbox {
 public:
  static constexpr std::size_t kInboxMessages = 64;
  static constexpr std::size_t kInboxBytes = std::size_t{64} * 1024;

  bool Full() const { return messages_.load() >= kInboxMessages || bytes_.load() >= kInboxBytes; }
  // Worker: one message is on its way to the main thread.
  void Added(std::size_t size) {
    messages_.fetch_add(1);
    bytes_.fetch_add(size);
  }
  // Main thread: that message has been delivered; a worker paused on a full inbox is woken.
  void Taken(std::size_t size) {
    messages_.fetch_sub(1);
    bytes_.fetch_sub(size);
    if (paused_.load() && !Full() && link_ != nullptr) link_->Wake();
  }
  // Worker: true when it may read now. Otherwise it is marked paused (woken by Taken).
  bool MayRead() {
    if (!Full()) return true;
    paused_.store(true);
    if (!Full()) {  // emptied between the two looks: Taken may not have seen paused_
      paused_.store(false);
      return true;
    }
    return false;
  }
  void Resumed() { paused_.store(false); }
  // Main thread: the link deliveries wake; null once the connection is gone.
  void SetLink(TLink* link) { link_ = link; }

 private:
  std::atomic<std::size_t> messages_{0};
  std::atomic<std::size_t> bytes_{0};
  std::atomic<bool> paused_{false};
  TLink* link_ = nullptr;
};

std::uint64_t NewConnectionId() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

// One connection of a component: the link, its worker thread and the send queue it serves.
// Owner: the component's core, on the main thread.
//
// Blocks reach the worker two ways, both decided on the main thread: an idle worker is offered
// a batch (Offer, as soon as blocks are queued), and a worker that finishes a batch while more
// blocks wait takes the next batch through a synchronous main-thread request. The handover
// state between the two threads (the mailbox) is guarded by mailboxMutex_.
class TConnection final {
 public:
  TConnection(TCore& core, std::unique_ptr<TLink> link, TSendQueue* sharedQueue)
      : core_(core),
        link_(std::move(link)),
        queue_(sharedQueue != nullptr ? sharedQueue : &ownQueue_),
        id_(NewConnectionId()),
        number_(link_->Number()),
        peerAccount_(link_->PeerAccount()),
        inbox_(std::make_shared<TInbox>()) {
    inbox_->SetLink(link_.get());
  }
  ~TConnection() {
    Join();
    inbox_->SetLink(nullptr);  // deliveries still posted must not wake the closed link
  }
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  std::uint64_t Id() const { return id_; }
  std::uint32_t Number() const { return number_; }
  const std::string& PeerAccount() const { return peerAccount_; }
  TSendQueue& Queue() { return *queue_; }
  bool Finished() const { return finished_.load(); }

  // Main thread. Throws std::system_error when no thread can be started.
  void Start() {
    thread_ = std::thread([this] { Main(); });
    Offer();  // blocks left over from an earlier connection go first
  }
  // Main thread: asks the worker to close the pipe and end.
  void Stop() {
    stop_.store(true);
    link_->Wake();
  }
  // Main thread: waits for the worker's end, serving main-thread requests meanwhile.
  void Join() {
    if (!thread_.joinable()) return;
    WaitServing([this] { return Finished(); });
    thread_.join();
  }

  // Main thread: hands the worker the next blocks if it is idle; if it is busy with a batch,
  // tells it to ask for more when done.
  void Offer() {
    if (stop_.load() || ending_.load()) return;
    std::vector<TBlock> batch;
    {
      TLock lock(mailboxMutex_);
      if (queue_->Holder() == id_) {
        if (!leaseDone_) {
          moreWaiting_ = true;
          return;
        }
        queue_->Settle(id_, doneSent_);
        leaseDone_ = false;
      }
      batch = queue_->Lease(id_);
      if (batch.empty()) return;
      mailbox_ = std::move(batch);
      mailboxFull_ = true;
      moreWaiting_ = queue_->MoreThanLeased();
    }
    link_->Wake();
  }

 private:
  void Main() {
    try {
      Serve();
    } catch (...) {
      // The worker failed internally (for instance no memory for a huge message): the
      // connection ends like any other, below.
    }
    if (link_->Shutdown() && writing_) ++next_;
    ending_.store(true);  // no more offers: the blocks left go to the next connection
    try {
      Application().Send([this] { SettleAtEnd(); });
    } catch (...) {
    }
    finished_.store(true);
    std::weak_ptr<TCore> core = core_.weak_from_this();
    try {
      Application().Post([core, id = id_] {
        if (auto alive = core.lock()) alive->Ended(id);
      });
    } catch (...) {
    }
    Application().Wake();
  }

  void Serve() {
    if (!link_->StartReading()) return;
    const auto deliver = [this](TBytes&& message) {
      Received(std::move(message));
      return !inbox_->Full();
    };
    while (!stop_.load()) {
      if (!writing_) {
        if (next_ == batch_.size()) PickUp();
        while (!writing_ && next_ < batch_.size()) {
          TIoResult result = link_->StartWrite(*batch_[next_]);
          if (result == TIoResult::Failed) return;
          if (result == TIoResult::Pending) {
            writing_ = true;
          } else {
            ++next_;  // Done, or Dropped: a message that can never go out is not retried
          }
        }
        if (!writing_ && !batch_.empty() && FinishBatch()) continue;
      }
      const bool reading = inbox_->MayRead();
      TEvents events = link_->Wait(writing_, reading);
      if (events.writeDone && writing_) {
        TIoResult result = link_->FinishWrite();
        if (result == TIoResult::Failed) return;
        if (result != TIoResult::Pending) {
          writing_ = false;
          ++next_;
        }
      }
      if (!reading) continue;
      inbox_->Resumed();
      if (events.readable && !link_->ReadAvailable(deliver)) return;
    }
    // Told to stop: what the system has received already is still handed on.
    link_->ReadAvailable(deliver);
  }

  // Worker: takes a batch the main thread has offered.
  void PickUp() {
    TLock lock(mailboxMutex_);
    if (!mailboxFull_) return;
    batch_ = std::move(mailbox_);
    mailbox_.clear();
    mailboxFull_ = false;
    next_ = 0;
  }

  // Worker: the whole batch has gone out. Reports it; when more blocks wait, settles and takes
  // the next batch at once through the main thread. True when a new batch was taken.
  bool FinishBatch() {
    std::size_t sent = next_;
    batch_.clear();
    next_ = 0;
    bool more;
    {
      TLock lock(mailboxMutex_);
      more = moreWaiting_;
      moreWaiting_ = false;
      if (!more) {
        leaseDone_ = true;  // settled by the main thread's next offer
        doneSent_ = sent;
      }
    }
    if (!more) return false;
    std::vector<TBlock> batch;
    Application().Send([this, sent, &batch] {
      TLock lock(mailboxMutex_);
      queue_->Settle(id_, sent);
      batch = queue_->Lease(id_);
      moreWaiting_ = queue_->MoreThanLeased();
    });
    batch_ = std::move(batch);
    return !batch_.empty();
  }

  // Main thread, at the worker's request as it ends: the blocks that went out leave the queue;
  // the rest stay for the next connection.
  void SettleAtEnd() {
    {
      TLock lock(mailboxMutex_);
      queue_->Settle(id_, leaseDone_ ? doneSent_ : next_);
      leaseDone_ = false;
      moreWaiting_ = false;
      mailbox_.clear();
      mailboxFull_ = false;
    }
    core_.Settled();
  }

  void Received(TBytes&& message) {
    std::weak_ptr<TCore> core = core_.weak_from_this();
    const std::size_t size = message.size();
    inbox_->Added(size);
    // Taken once the delivery has run, thrown or been dropped unrun: the count never outlives it.
    std::shared_ptr<void> ticket(nullptr, [inbox = inbox_, size](void*) { inbox->Taken(size); });
    Application().Post(
        [core, ticket = std::move(ticket), number = number_, bytes = std::move(message)]() mutable {
          if (auto alive = core.lock()) alive->Deliver(number, std::move(bytes));
        });
  }

  TCore& core_;
  std::unique_ptr<TLink> link_;
  TSendQueue ownQueue_;
  TSendQueue* queue_;
  const std::uint64_t id_;
  const std::uint32_t number_;
  const std::string peerAccount_;  // who the peer runs as, read before the worker starts
  const std::shared_ptr<TInbox> inbox_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> ending_{false};  // the worker has stopped sending

  TMutex mailboxMutex_;
  std::vector<TBlock> mailbox_ ZRV_GUARDED_BY(mailboxMutex_);  // a batch offered to the idle worker
  bool mailboxFull_ ZRV_GUARDED_BY(mailboxMutex_) = false;
  // The worker finished its batch; doneSent_ of it went out.
  bool leaseDone_ ZRV_GUARDED_BY(mailboxMutex_) = false;
  std::size_t doneSent_ ZRV_GUARDED_BY(mailboxMutex_) = 0;
  // Blocks were queued while the worker was busy.
  bool moreWaiting_ ZRV_GUARDED_BY(mailboxMutex_) = false;

  // Worker thread only:
  std::vector<TBlock> batch_;  // leased blocks being sent
  std::size_t next_ = 0;       // how many of batch_ went out
  bool writing_ = false;       // batch_[next_] is being written
};

using TConnections = std::vector<std::unique_ptr<TConnection>>;

TConnections::iterator FindConnection(TConnections& list, std::uint64_t id) {
  return std::find_if(list.begin(), list.end(), [id](const auto& c) { return c->Id() == id; });
}

// Joins and forgets connection `id` if `list` holds it. Main thread.
bool RetireFrom(TConnections& list, std::uint64_t id) {
  auto it = FindConnection(list, id);
  if (it == list.end()) return false;
  std::unique_ptr<TConnection> connection = std::move(*it);
  list.erase(it);
  connection->Join();
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TPipeClient

namespace {

class TClientCore final : public TCore {
 public:
  using TCore::TCore;

  void Ended(std::uint64_t id) override {
    if (current_ && current_->Id() == id) {
      std::unique_ptr<TConnection> connection = std::move(current_);
      connected_ = false;
      connection->Join();
      return;
    }
    RetireFrom(retiring_, id);
  }

  // An old connection gave its unsent blocks back: the current one may take them now.
  void Settled() override { Offer(); }

  void Offer() override {
    if (current_) current_->Offer();
  }

  void StopCurrent() {
    connected_ = false;
    if (!current_) return;
    current_->Stop();
    retiring_.push_back(std::move(current_));
  }

  void JoinRetiring() {
    while (!retiring_.empty()) RetireFrom(retiring_, retiring_.back()->Id());
  }

  std::string serverName_;
  std::string pipeName_;
  TPipePlace place_ = TPipePlace::User;
  std::string account_;
  TSendQueue queue_;
  std::unique_ptr<TConnection> current_;
  TConnections retiring_;  // told to stop, worker not yet joined
  bool connected_ = false;
  TPipeFailure lastFailure_;  // why the last Connect failed
};

// Every instance of the pipe is busy (Linux: the server's backlog is full): the connect that
// waits up to `waitMs` for room runs on a thread of its own, and the main thread goes on with its
// work meanwhile, so that whoever holds a server's instances cannot stall the agent's main
// thread. The thread ends within `waitMs` (the system's wait is bounded) and is joined here.
TConnectResult ConnectWaitingForRoom(const std::string& pipeName, TPipePlace place,
                                     std::uint32_t waitMs, const std::string& account) {
  struct TAttempt {
    std::atomic<bool> done{false};
    TConnectResult result;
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
    TConnectResult failed;
    failed.failure = {TPipeError::OutOfResources, e.what()};
    return failed;
  }
  struct TJoin {
    std::thread& thread;
    ~TJoin() { thread.join(); }  // also when work done meanwhile throws
  } join{connector};
  Application().ProcessMessagesUntil([&attempt] { return attempt->done.load(); });
  return std::move(attempt->result);
}

}  // namespace

struct TPipeClient::TImpl {
  std::shared_ptr<TClientCore> core;
};

TPipeClient::TPipeClient()
    : impl_(new TImpl{std::make_shared<TClientCore>(static_cast<void*>(this), OnPipeMessage)}) {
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

const std::string& TPipeClient::ServerName() const { return impl_->core->serverName_; }

void TPipeClient::SetPipeName(const std::string& name) {
  ZRV_ASSERT_MAIN_THREAD();
  if (impl_->core->connected_) throw EPipeException(kClientConnected);
  if (!IsValidPipeName(name)) throw EPipeException(kInvalidName);
  impl_->core->pipeName_ = name;
}

const std::string& TPipeClient::PipeName() const { return impl_->core->pipeName_; }

void TPipeClient::SetPlace(TPipePlace place) {
  ZRV_ASSERT_MAIN_THREAD();
  if (impl_->core->connected_) throw EPipeException(kClientConnected);
  impl_->core->place_ = place;
}

TPipePlace TPipeClient::Place() const { return impl_->core->place_; }

void TPipeClient::SetServerAccount(const std::string& account) { impl_->core->account_ = account; }

const std::string& TPipeClient::ServerAccount() const { return impl_->core->account_; }

bool TPipeClient::Connect(std::uint32_t waitMs) {
  ZRV_ASSERT_MAIN_THREAD();
  TClientCore& core = *impl_->core;
  if (core.connected_) return true;
  if (!IsValidPipeName(core.pipeName_)) {
    core.lastFailure_ = {TPipeError::Other, "invalid pipe name"};
    return false;
  }
  // A server on another machine cannot be checked for its account: never trusted.
  if (!IsLocalServer(core.serverName_)) {
    core.lastFailure_ = {TPipeError::Refused, "server on another computer"};
    return false;
  }
  TConnectResult result =
      pipes_detail::ConnectClient(core.pipeName_, core.place_, 0, core.account_);
  if (!result.link && result.failure.error == TPipeError::Busy && waitMs > 0) {
    result = ConnectWaitingForRoom(core.pipeName_, core.place_, waitMs, core.account_);
  }
  if (!result.link) {
    core.lastFailure_ = std::move(result.failure);
    if (core.lastFailure_.error == TPipeError::None) core.lastFailure_.error = TPipeError::Other;
    return false;
  }
  auto connection = std::make_unique<TConnection>(core, std::move(result.link), &core.queue_);
  try {
    connection->Start();
  } catch (const std::exception& e) {
    core.lastFailure_ = {TPipeError::OutOfResources, e.what()};
    return false;
  }
  core.current_ = std::move(connection);
  core.connected_ = true;
  core.lastFailure_ = {};
  return true;
}

bool TPipeClient::Connected() const { return impl_->core->connected_; }

const TPipeFailure& TPipeClient::LastFailure() const {
  ZRV_ASSERT_MAIN_THREAD();
  return impl_->core->lastFailure_;
}

bool TPipeClient::Write(const void* data, std::size_t count) {
  ZRV_ASSERT_MAIN_THREAD();
  TClientCore& core = *impl_->core;
  if (!core.connected_) return false;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  core.queue_.Push(std::make_shared<const TBytes>(bytes, bytes + count));
  core.OfferQueued();
  return true;
}

void TPipeClient::Disconnect(bool wait) {
  ZRV_ASSERT_MAIN_THREAD();
  TClientCore& core = *impl_->core;
  core.StopCurrent();
  if (wait) core.JoinRetiring();
}

// ---------------------------------------------------------------------------------------------
// TPipeServer

namespace {

class TServerCore;

// One activation's listener: the backend's listening endpoint and the thread that accepts
// clients and has the main thread register them. Owner: the server core, on the main thread.
class TListenerRun final {
 public:
  TListenerRun(TServerCore& core, std::unique_ptr<TListener> listener, std::uint32_t retryMs)
      : core_(core), listener_(std::move(listener)), retryMs_(retryMs) {}
  ~TListenerRun() { Join(); }
  TListenerRun(const TListenerRun&) = delete;
  TListenerRun& operator=(const TListenerRun&) = delete;

  void Start() {
    try {
      thread_ = std::thread([this] { Main(); });
    } catch (const std::exception&) {
      finished_.store(true);  // nothing to wait for; the pipe simply goes unserved
    }
  }
  void Stop() {
    stop_.store(true);
    listener_->Wake();
  }
  bool Stopping() const { return stop_.load(); }
  bool Finished() const { return finished_.load(); }
  // Any thread: why the pipe cannot be listened on now (error None while it is).
  TPipeFailure ListenFailure() const ZRV_EXCLUDES(failureMutex_) {
    TLock lock(failureMutex_);
    return listenFailure_;
  }
  void Wake() { listener_->Wake(); }
  void Join() {
    if (!thread_.joinable()) return;
    WaitServing([this] { return Finished(); });
    thread_.join();
  }

 private:
  void Main();
  bool Paused();
  void Admit(std::unique_ptr<TLink> link);

  TServerCore& core_;
  std::unique_ptr<TListener> listener_;
  const std::uint32_t retryMs_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  bool paused_ = false;  // listener thread only
  mutable TMutex failureMutex_;
  TPipeFailure listenFailure_ ZRV_GUARDED_BY(failureMutex_);  // set by the listener thread
};

using TListenerRuns = std::vector<std::unique_ptr<TListenerRun>>;

class TServerCore final : public TCore {
 public:
  TServerCore(void* sender, const TOnPipeMessage& handler, TPipeTimings timings)
      : TCore(sender, handler), timings_(timings) {}

  // Main thread, at the listener's request: gives an admitted client its worker.
  void Register(std::unique_ptr<TLink>& link, const TListenerRun* from) {
    if (!alive_ || !active_ || listener_.get() != from || from->Stopping()) return;
    auto connection = std::make_unique<TConnection>(*this, std::move(link), nullptr);
    try {
      connection->Start();
    } catch (const std::exception&) {
      return;  // the client is closed with its link
    }
    clients_.push_back(std::move(connection));
    count_.store(static_cast<int>(clients_.size()));
  }

  void Ended(std::uint64_t id) override {
    if (RetireFrom(clients_, id)) {
      count_.store(static_cast<int>(clients_.size()));
      if (listener_) listener_->Wake();  // it may be waiting for room under the cap
      return;
    }
    RetireFrom(retiring_, id);
  }

  void Offer() override {
    for (auto& client : clients_) client->Offer();
  }

  std::string ClientAccount(std::uint32_t pipe) const {
    for (const auto& client : clients_) {
      if (client->Number() == pipe) return client->PeerAccount();
    }
    return "";
  }

  void Activate() {
    active_ = true;
    listener_ = std::make_unique<TListenerRun>(
        *this, pipes_detail::MakeListener(pipeName_, place_, admission_), timings_.createRetryMs);
    listener_->Start();
  }

  // Tells the listener and every connection to end; they are waited for by the caller.
  void StopAll() {
    active_ = false;
    if (listener_) {
      listener_->Stop();
      oldListeners_.push_back(std::move(listener_));
    }
    for (auto& client : clients_) {
      client->Stop();
      retiring_.push_back(std::move(client));
    }
    clients_.clear();
    count_.store(0);
  }

  TPipeFailure ListenFailure() const {
    return active_ && listener_ ? listener_->ListenFailure() : TPipeFailure{};
  }

  bool AllEnded() const {
    return std::all_of(oldListeners_.begin(), oldListeners_.end(),
                       [](const auto& l) { return l->Finished(); }) &&
           std::all_of(retiring_.begin(), retiring_.end(),
                       [](const auto& c) { return c->Finished(); });
  }

  // Joins what has ended already (a moment's wait at most: each has posted its last notice).
  void ReapEnded() {
    std::erase_if(oldListeners_, [](const auto& l) { return l->Finished(); });
    std::erase_if(retiring_, [](const auto& c) { return c->Finished(); });
  }

  void JoinAll() {
    oldListeners_.clear();
    retiring_.clear();
  }

  bool Broadcast(const void* data, std::size_t count) {
    TBlock block;
    for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) {
      TConnection& client = **it;
      if (client.Finished()) continue;  // gone already, only not yet retired
      if (count > kMaxBroadcast) return false;
      if (!block) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        block = std::make_shared<const TBytes>(bytes, bytes + count);
      }
      client.Queue().Push(block);
    }
    if (block) OfferQueued();
    return true;
  }

  std::string pipeName_;
  TPipePlace place_ = TPipePlace::User;
  TPipeAdmission admission_ = TPipeAdmission::OwnAccount;
  const TPipeTimings timings_;
  bool active_ = false;
  std::atomic<int> count_{0};  // clients_.size(), for the listener thread

 private:
  std::unique_ptr<TListenerRun> listener_;
  TListenerRuns oldListeners_;  // stopped, thread not yet joined
  TConnections clients_;        // registered, in order of registration
  TConnections retiring_;       // told to stop, worker not yet joined
};

void TListenerRun::Main() {
  while (!stop_.load()) {
    if (Paused()) {
      listener_->Sleep(TListener::kForever);
      continue;
    }
    TPipeFailure failure = listener_->Listen();
    const bool listening = failure.error == TPipeError::None;
    {
      TLock lock(failureMutex_);
      listenFailure_ = std::move(failure);
    }
    if (!listening) {
      listener_->Sleep(retryMs_);  // the pipe cannot be created now: try again shortly
      continue;
    }
    TListener::TAccepted accepted = listener_->Accept();
    if (accepted.link) {
      Admit(std::move(accepted.link));
    } else if (accepted.failed) {
      listener_->Sleep(retryMs_);
    }
  }
  finished_.store(true);
  Application().Wake();
}

// At most kMaxClients are served at once; once there, accepting resumes only at kResumeClients.
bool TListenerRun::Paused() {
  int count = core_.count_.load();
  if (paused_) {
    if (count <= TPipeServer::kResumeClients) paused_ = false;
  } else if (count >= TPipeServer::kMaxClients) {
    paused_ = true;
  }
  return paused_;
}

void TListenerRun::Admit(std::unique_ptr<TLink> link) {
  try {
    Application().Send([this, &link] { core_.Register(link, this); });
  } catch (...) {
    // Not registered: the client is closed with its link.
  }
}

}  // namespace

struct TPipeServer::TImpl {
  std::shared_ptr<TServerCore> core;
};

TPipeServer::TPipeServer(TPipeTimings timings)
    : impl_(new TImpl{
          std::make_shared<TServerCore>(static_cast<void*>(this), OnPipeMessage, timings)}) {}

TPipeServer::~TPipeServer() {
  ZRV_ASSERT_MAIN_THREAD();
  TServerCore& core = *impl_->core;
  core.alive_ = false;
  core.StopAll();
  core.JoinAll();
}

void TPipeServer::SetPipeName(const std::string& name) {
  ZRV_ASSERT_MAIN_THREAD();
  if (impl_->core->active_) throw EPipeException(kServerActive);
  if (!IsValidPipeName(name)) throw EPipeException(kInvalidName);
  impl_->core->pipeName_ = name;
}

const std::string& TPipeServer::PipeName() const { return impl_->core->pipeName_; }

void TPipeServer::SetPlace(TPipePlace place) {
  ZRV_ASSERT_MAIN_THREAD();
  if (impl_->core->active_) throw EPipeException(kServerActive);
  impl_->core->place_ = place;
}

TPipePlace TPipeServer::Place() const { return impl_->core->place_; }

void TPipeServer::SetAdmission(TPipeAdmission admission) {
  ZRV_ASSERT_MAIN_THREAD();
  if (impl_->core->active_) throw EPipeException(kServerActive);
  impl_->core->admission_ = admission;
}

TPipeAdmission TPipeServer::Admission() const { return impl_->core->admission_; }

void TPipeServer::SetActive(bool active) {
  ZRV_ASSERT_MAIN_THREAD();
  std::shared_ptr<TServerCore> core = impl_->core;  // a handler run below may free the server
  if (active == core->active_) return;
  if (active) {
    core->Activate();
    return;
  }
  core->StopAll();
  // Everything pending is dispatched at least once, even when the threads end at once.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(core->timings_.deactivateWaitMs);
  TApplication& app = Application();
  for (;;) {
    app.DispatchPending();
    Clock::time_point now = Clock::now();
    if (core->AllEnded() || now >= deadline) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    app.WaitForRequest(left + std::chrono::milliseconds(1));
  }
  core->ReapEnded();
}

bool TPipeServer::Active() const { return impl_->core->active_; }

TPipeFailure TPipeServer::ListenFailure() const {
  ZRV_ASSERT_MAIN_THREAD();
  return impl_->core->ListenFailure();
}

bool TPipeServer::Broadcast(const void* data, std::size_t count) {
  ZRV_ASSERT_MAIN_THREAD();
  return impl_->core->Broadcast(data, count);
}

int TPipeServer::ClientCount() const { return impl_->core->count_.load(); }

std::string TPipeServer::ClientAccount(std::uint32_t pipe) const {
  ZRV_ASSERT_MAIN_THREAD();
  return impl_->core->ClientAccount(pipe);
}

// ---------------------------------------------------------------------------------------------
// The client's connect: the backend opens the pipe and says who serves it; the check comes here,
// once for every platform, before anything is read or written.

TConnectResult pipes_detail::ConnectClient(const std::string& pipeName, TPipePlace place,
                                           std::uint32_t waitMs, const std::string& account) {
  TConnectResult result;
  result.failure = pipes_detail::CheckPlace(pipeName, place, account);
  if (result.failure.error != TPipeError::None) return result;
  std::unique_ptr<pipes_detail::TOpenedPipe> opened =
      pipes_detail::OpenClient(pipeName, place, waitMs, result.failure);
  if (!opened) return result;
  // The account is looked up only now: with no server (the agent's idle state) a pass costs no
  // account lookup. An unknown account lets nobody pass. A refused end is closed unread.
  if (!opened->ServedBy(account)) {
    std::string why = opened->Refusal();
    if (why.empty()) {
      const std::string server = opened->ServerAccount();
      why =
          "server runs as " + (server.empty() ? "an unknown account" : server) + ", not " + account;
    }
    result.failure = {TPipeError::Refused, std::move(why)};
    return result;
  }
  result.link = opened->MakeLink(result.failure);
  return result;
}

}  // namespace zrv
