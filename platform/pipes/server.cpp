// TPipeServer: the listener, its connections, and the broadcast to them.
//
// Owns: the server core (TServerCore), which owns the listener run of the current activation
// (TListenerRun: the backend's listening endpoint and its thread), the registered connections
// (each with its own send queue, which ends with it), and what was told to stop but has not been
// joined yet.
// Threads: the listener thread accepts clients and has the main thread register them (a
// synchronous main-thread request); each registered client has its worker (connection.cpp).
// Everything else runs on the main thread.
// Ends: SetActive(false) and the destructor stop the listener and every connection, then wait
// for them (SetActive(false) at most deactivateWaitMs, joining those that ended; the destructor
// until all have ended). A worker that ends by itself is joined when its Ended notice runs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "platform/app/app.h"
#include "platform/app/main_thread.h"
#include "platform/base/mutex.h"
#include "platform/pipes/connection.h"
#include "platform/pipes/pipes.h"
#include "platform/pipes/pipes_internal.h"

namespace zrv {

namespace {

using pipes_detail::RetireFrom;
using pipes_detail::TBlock;
using pipes_detail::TBytes;
using pipes_detail::TConnection;
using pipes_detail::TConnections;
using pipes_detail::TCore;
using pipes_detail::TLink;
using pipes_detail::TListener;
using pipes_detail::TWorkerRole;
using pipes_detail::WaitServing;

constexpr char kServerActive[] = "Cannot change property while server is active!";
constexpr char kInvalidName[] = "Invalid pipe name specified!";

constexpr std::size_t kMaxBroadcast = 65535;  // longest message Broadcast queues

class TServerCore;

// One activation's listener: the backend's listening endpoint and the thread that accepts
// clients and has the main thread register them. Owner: the server core, on the main thread.
// The listener thread takes its role (role_) at its entry; the endpoint's calls and paused_ are
// its alone, which the thread-safety analysis checks.
class TListenerRun final {
 public:
  TListenerRun(TServerCore& core, std::unique_ptr<TListener> listener, std::uint32_t retryMs)
      : core_(core), listener_(std::move(listener)), retryMs_(retryMs) {}
  ~TListenerRun() {
    ZRV_ASSERT_MAIN_THREAD();
    Join();
  }
  TListenerRun(const TListenerRun&) = delete;
  TListenerRun& operator=(const TListenerRun&) = delete;

  // Main thread.
  void Start() {
    try {
      thread_ = std::thread([this] { Main(); });
    } catch (const std::exception&) {
      finished_.store(true);  // nothing to wait for; the pipe simply goes unserved
    }
  }
  // Any thread.
  void Stop() {
    stop_.store(true);
    listener_->Wake();
  }
  bool Stopping() const { return stop_.load(); }
  bool Finished() const { return finished_.load(); }
  // Any thread: why the pipe cannot be listened on now (error None while it is).
  TFailure ListenFailure() const ZRV_EXCLUDES(failureMutex_) {
    TLock lock(failureMutex_);
    return listenFailure_;
  }
  void Wake() { listener_->Wake(); }
  void Join() ZRV_REQUIRES_MAIN_THREAD {
    if (!thread_.joinable()) return;
    WaitServing([this] { return Finished(); });
    thread_.join();
  }

 private:
  void Main();
  bool Paused() ZRV_REQUIRES(role_);
  void Admit(std::unique_ptr<TLink> link) ZRV_REQUIRES(role_);
  void RegisterAdmitted(std::unique_ptr<TLink>& link);

  TServerCore& core_;
  std::unique_ptr<TListener> listener_;
  const std::uint32_t retryMs_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  TWorkerRole role_;                           // the listener thread's, taken at its entry
  bool paused_ ZRV_GUARDED_BY(role_) = false;  // waiting for room under kMaxClients
  mutable TMutex failureMutex_;
  TFailure listenFailure_ ZRV_GUARDED_BY(failureMutex_);  // set by the listener thread
};

using TListenerRuns = std::vector<std::unique_ptr<TListenerRun>>;

class TServerCore final : public TCore {
 public:
  TServerCore(void* sender, const TOnPipeMessage& handler, TPipeTimings timings)
      : TCore(sender, handler), timings_(timings) {}

  // Main thread, at the listener's request: gives an admitted client its worker.
  void Register(std::unique_ptr<TLink>& link, const TListenerRun* from) ZRV_REQUIRES_MAIN_THREAD {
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

  void Ended(std::uint64_t id) override ZRV_REQUIRES_MAIN_THREAD {
    if (RetireFrom(clients_, id)) {
      count_.store(static_cast<int>(clients_.size()));
      if (listener_) listener_->Wake();  // it may be waiting for room under the cap
      return;
    }
    RetireFrom(retiring_, id);
  }

  std::string ClientAccount(std::uint32_t pipe) const ZRV_REQUIRES_MAIN_THREAD {
    for (const auto& client : clients_) {
      if (client->Number() == pipe) return client->PeerAccount();
    }
    return "";
  }

  void Activate() ZRV_REQUIRES_MAIN_THREAD {
    active_ = true;
    address_ = pipes_detail::ServerAddress(pipeName_, place_);
    listener_ = std::make_unique<TListenerRun>(
        *this, pipes_detail::MakeListener(pipeName_, place_, admission_), timings_.createRetryMs);
    listener_->Start();
  }

  // Tells the listener and every connection to end; they are waited for by the caller.
  void StopAll() ZRV_REQUIRES_MAIN_THREAD {
    active_ = false;
    address_ = {};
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

  TFailure ListenFailure() const ZRV_REQUIRES_MAIN_THREAD {
    return active_ && listener_ ? listener_->ListenFailure() : TFailure{};
  }

  bool AllEnded() const ZRV_REQUIRES_MAIN_THREAD {
    return std::all_of(oldListeners_.begin(), oldListeners_.end(),
                       [](const auto& l) { return l->Finished(); }) &&
           std::all_of(retiring_.begin(), retiring_.end(),
                       [](const auto& c) { return c->Finished(); });
  }

  // Closes connection `id` and leaves its worker to end; its Ended notice joins it.
  void Drop(std::uint64_t id) ZRV_REQUIRES_MAIN_THREAD {
    auto it = std::find_if(clients_.begin(), clients_.end(),
                           [id](const auto& c) { return c->Id() == id; });
    if (it == clients_.end()) return;
    (*it)->Stop();
    retiring_.push_back(std::move(*it));
    clients_.erase(it);
    count_.store(static_cast<int>(clients_.size()));
    if (listener_) listener_->Wake();  // it may be waiting for room under the cap
  }

  // Joins what has ended already (a moment's wait at most: each has posted its last notice).
  void ReapEnded() ZRV_REQUIRES_MAIN_THREAD {
    std::erase_if(oldListeners_, [](const auto& l) { return l->Finished(); });
    std::erase_if(retiring_, [](const auto& c) { return c->Finished(); });
  }

  void JoinAll() ZRV_REQUIRES_MAIN_THREAD {
    oldListeners_.clear();
    retiring_.clear();
  }

  // Hands one shared copy to every connection, most recently registered first: written at once
  // where nothing waits for that client, else queued and its worker woken to send it while the
  // caller goes on. A client that has let kMaxQueuedBytes pile up unread is dropped instead (its
  // connection closed, what was queued for it freed); the others get the block all the same.
  bool Broadcast(const void* data, std::size_t count) ZRV_REQUIRES_MAIN_THREAD {
    TBlock block;
    std::vector<std::uint64_t> behind;
    for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) {
      TConnection& client = **it;
      if (client.Finished()) continue;  // gone already, only not yet retired
      if (count > kMaxBroadcast) return false;
      if (!block) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        block = std::make_shared<const TBytes>(bytes, bytes + count);
      }
      if (!client.Queue().Push(block, maxQueuedBytes_)) behind.push_back(client.Id());
    }
    for (std::uint64_t id : behind) Drop(id);
    return true;
  }

  std::string pipeName_ ZRV_MAIN_THREAD_ONLY;
  TPipePlace place_ ZRV_MAIN_THREAD_ONLY = TPipePlace::User;
  TPipeAdmission admission_ ZRV_MAIN_THREAD_ONLY = TPipeAdmission::OwnAccount;
  const TPipeTimings timings_;
  bool active_ ZRV_MAIN_THREAD_ONLY = false;
  std::size_t maxQueuedBytes_ ZRV_MAIN_THREAD_ONLY = TPipeServer::kMaxQueuedBytes;
  TPipeAddress address_ ZRV_MAIN_THREAD_ONLY;  // where it serves; empty while inactive
  std::atomic<int> count_{0};  // clients_.size(), for the listener thread and ClientCount

 private:
  std::unique_ptr<TListenerRun> listener_ ZRV_MAIN_THREAD_ONLY;
  TListenerRuns oldListeners_ ZRV_MAIN_THREAD_ONLY;  // stopped, thread not yet joined
  TConnections clients_ ZRV_MAIN_THREAD_ONLY;        // registered, in order of registration
  TConnections retiring_ ZRV_MAIN_THREAD_ONLY;       // told to stop, worker not yet joined
};

void TListenerRun::Main() {
  role_.Enter();
  while (!stop_.load()) {
    if (Paused()) {
      listener_->Sleep(TListener::kForever, role_);
      continue;
    }
    TFailure failure = listener_->Listen(role_);
    const bool listening = failure.kind == TFailureKind::None;
    bool changed;
    {
      TLock lock(failureMutex_);
      changed = failure.kind != listenFailure_.kind || failure.detail != listenFailure_.detail;
      listenFailure_ = std::move(failure);
    }
    if (changed) Application().Wake();  // the main thread reports it
    if (!listening) {
      listener_->Sleep(retryMs_, role_);  // the pipe cannot be created now: try again shortly
      continue;
    }
    TListener::TAccepted accepted = listener_->Accept(role_);
    if (!accepted) {
      listener_->Sleep(retryMs_, role_);
    } else if (accepted.Value()) {
      Admit(std::move(accepted.Value()));
    }
  }
  finished_.store(true);
  Application().Wake();
}

// Listener thread. At most kMaxClients are served at once; once there, accepting resumes only at
// kResumeClients.
bool TListenerRun::Paused() {
  int count = core_.count_.load();
  if (paused_) {
    if (count <= TPipeServer::kResumeClients) paused_ = false;
  } else if (count >= TPipeServer::kMaxClients) {
    paused_ = true;
  }
  return paused_;
}

// Main thread, at the listener thread's request.
void TListenerRun::RegisterAdmitted(std::unique_ptr<TLink>& link) {
  ZRV_ASSERT_MAIN_THREAD();
  core_.Register(link, this);
}

// Listener thread: has the main thread register the client, and waits until it has.
void TListenerRun::Admit(std::unique_ptr<TLink> link) {
  try {
    Application().Send([this, &link] { RegisterAdmitted(link); });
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

const std::string& TPipeServer::PipeName() const {
  ZRV_ASSERT_MAIN_THREAD();
  return impl_->core->pipeName_;
}

void TPipeServer::SetPlace(TPipePlace place) {
  ZRV_ASSERT_MAIN_THREAD();
  if (impl_->core->active_) throw EPipeException(kServerActive);
  impl_->core->place_ = place;
}

TPipePlace TPipeServer::Place() const {
  ZRV_ASSERT_MAIN_THREAD();
  return impl_->core->place_;
}

void TPipeServer::SetAdmission(TPipeAdmission admission) {
  ZRV_ASSERT_MAIN_THREAD();
  if (impl_->core->active_) throw EPipeException(kServerActive);
  impl_->core->admission_ = admission;
}

TPipeAdmission TPipeServer::Admission() const {
  ZRV_ASSERT_MAIN_THREAD();
  return impl_->core->admission_;
}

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
  // Nested entry N3 (docs/architecture.md, "Where handlers run nested"): handlers run here, also
  // while the hub is being freed (FreeDM clears DM first); `core` keeps the server's state.
  for (;;) {
    app.DispatchPending();
    Clock::time_point now = Clock::now();
    if (core->AllEnded() || now >= deadline) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    app.WaitForRequest(left + std::chrono::milliseconds(1));
  }
  core->ReapEnded();
}

bool TPipeServer::Active() const {
  ZRV_ASSERT_MAIN_THREAD();
  return impl_->core->active_;
}

TFailure TPipeServer::ListenFailure() const {
  ZRV_ASSERT_MAIN_THREAD();
  return impl_->core->ListenFailure();
}

const TPipeAddress& TPipeServer::Address() const {
  ZRV_ASSERT_MAIN_THREAD();
  return impl_->core->address_;
}

bool TPipeServer::Broadcast(const void* data, std::size_t count) {
  ZRV_ASSERT_MAIN_THREAD();
  return impl_->core->Broadcast(data, count);
}

int TPipeServer::ClientCount() const { return impl_->core->count_.load(); }

void TPipeServer::SetMaxQueuedBytes(std::size_t bytes) {
  ZRV_ASSERT_MAIN_THREAD();
  impl_->core->maxQueuedBytes_ = bytes;
}

std::string TPipeServer::ClientAccount(std::uint32_t pipe) const {
  ZRV_ASSERT_MAIN_THREAD();
  return impl_->core->ClientAccount(pipe);
}

}  // namespace zrv
