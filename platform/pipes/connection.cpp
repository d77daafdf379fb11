// One connection: its worker thread, its inbox and the send queue it serves (connection.h).
//
// Owns: per connection, the link (the system's pipe end, closed by the worker as it ends) and
// the worker thread; the send queue of a server's connection.
// Threads: the worker does the connection's I/O: it reads, sends what it takes from the queue and
// posts every message it receives to the main thread. A sender (the main thread) writes its
// block itself, under the queue's lock, when nothing is queued or in flight; otherwise it
// appends it and wakes the worker (TSendQueue, connection.h). The main thread starts, stops and
// joins workers.
// Ends: a worker ends when told to stop or when the connection ends; it makes the queue forget
// its link, closes the link, gives back the blocks it could not send, posts Ended and wakes the
// main thread, which joins it.
#include "platform/pipes/connection.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

#include "platform/app/app.h"

namespace zrv::pipes_detail {

bool TSendQueue::Push(TBlock block, std::size_t limit) {
  const std::size_t size = block->size();
  TLock lock(mutex_);
  // Only Push adds, under the lock: the sum can only have fallen since it was read.
  const std::size_t unsent = unsent_.load();
  if (size > limit || unsent > limit - size) return false;
  // Nothing queued and no write in flight: no worker writes to the link now, and none starts
  // while the lock is held, so the block may go out at once, in its turn.
  if (blocks_.empty() && holder_ == 0 && taker_ != nullptr) {
    switch (taker_->WriteNow(*block, mutex_)) {
      case TIoResult::Done:
      case TIoResult::Dropped:  // can never go out: not retried, as the worker would not
        return true;
      case TIoResult::Pending:  // in flight: the taker finishes it, holding the queue
        unsent_.fetch_add(size);
        blocks_.push_back(std::move(block));
        holder_ = takerId_;
        started_ = true;
        taker_->Wake();
        return true;
      case TIoResult::Failed:
      case TIoResult::NotNow:
        break;  // nothing written: queued for the worker, below
    }
  }
  unsent_.fetch_add(size);
  const bool wasEmpty = blocks_.empty();
  blocks_.push_back(std::move(block));
  if (wasEmpty && taker_ != nullptr) taker_->Wake();
  return true;
}

bool TSendQueue::Take(std::uint64_t taker, const TLink* link, std::vector<TBlock>& into,
                      bool& started) {
  TLock lock(mutex_);
  started = false;
  // A write a sender started on this worker's link is this worker's to finish, alone, first.
  if (started_ && holder_ == taker) {
    into.clear();
    into.push_back(std::move(blocks_.front()));
    blocks_.pop_front();
    started_ = false;
    started = true;
    return true;
  }
  // A connection that another has replaced (it is stopping) takes nothing written for the new one.
  if (taker_ != link || (holder_ != 0 && holder_ != taker)) return false;
  if (blocks_.empty()) {
    holder_ = 0;
    return false;
  }
  into.assign(std::make_move_iterator(blocks_.begin()), std::make_move_iterator(blocks_.end()));
  blocks_.clear();
  holder_ = taker;
  return true;
}

void TSendQueue::GiveBack(std::uint64_t taker, std::vector<TBlock> unsent) {
  TLock lock(mutex_);
  if (holder_ != taker) return;  // it held nothing: nothing of its can be left
  blocks_.insert(blocks_.begin(), std::make_move_iterator(unsent.begin()),
                 std::make_move_iterator(unsent.end()));
  holder_ = 0;
  started_ = false;  // its worker took any write left in flight before it ended
  if (!blocks_.empty() && taker_ != nullptr) taker_->Wake();
}

void TSendQueue::SetTaker(std::uint64_t id, TLink* link) {
  TLock lock(mutex_);
  taker_ = link;
  takerId_ = link != nullptr ? id : 0;
}

void TSendQueue::Forget(const TLink* link) {
  TLock lock(mutex_);
  if (taker_ != link) return;
  taker_ = nullptr;
  takerId_ = 0;
}

void TInbox::Added(std::size_t size) {
  messages_.fetch_add(1);
  bytes_.fetch_add(size);
}

void TInbox::Taken(std::size_t size) {
  messages_.fetch_sub(1);
  bytes_.fetch_sub(size);
  if (!paused_.load() || Full()) return;
  TLock lock(linkMutex_);
  if (link_ != nullptr) link_->Wake();
}

bool TInbox::MayRead() {
  if (!Full()) return true;
  paused_.store(true);
  if (!Full()) {  // emptied between the two looks: Taken may not have seen paused_
    paused_.store(false);
    return true;
  }
  return false;
}

void TInbox::SetLink(TLink* link) {
  TLock lock(linkMutex_);
  link_ = link;
}

void TCore::Deliver(std::uint32_t pipe, TBytes&& message) {
  if (!alive_ || message.empty()) return;
  TOnPipeMessage handler = handler_;  // the handler may destroy the component
  if (!handler) return;
  TStream stream(std::move(message));
  handler(sender_, pipe, stream);
}

namespace {

std::uint64_t NewConnectionId() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

// Main thread, posted by a worker: its connection has ended. A no-op once the component is gone.
void NoticeEnded(const std::weak_ptr<TCore>& core, std::uint64_t id) {
  ZRV_ASSERT_MAIN_THREAD();
  if (auto alive = core.lock()) alive->Ended(id);
}

// Main thread, posted by a worker: one received message. A no-op once the component is gone.
void DeliverTo(const std::weak_ptr<TCore>& core, std::uint32_t pipe, TBytes&& message) {
  ZRV_ASSERT_MAIN_THREAD();
  if (auto alive = core.lock()) alive->Deliver(pipe, std::move(message));
}

}  // namespace

TConnection::TConnection(TCore& core, std::unique_ptr<TLink> link, TSendQueue* sharedQueue)
    : core_(core),
      link_(std::move(link)),
      queue_(sharedQueue != nullptr ? sharedQueue : &ownQueue_),
      id_(NewConnectionId()),
      number_(link_->Number()),
      peerAccount_(link_->PeerAccount()),
      inbox_(std::make_shared<TInbox>()) {
  inbox_->SetLink(link_.get());
}

TConnection::~TConnection() {
  ZRV_ASSERT_MAIN_THREAD();
  Join();
  queue_->Forget(link_.get());  // a shared queue must not wake the closed link
  inbox_->SetLink(nullptr);     // nor must deliveries still posted
}

void TConnection::Start() {
  queue_->SetTaker(id_, link_.get());
  thread_ = std::thread([this] { Main(); });
}

void TConnection::Stop() {
  stop_.store(true);
  link_->Wake();
}

void TConnection::Join() {
  if (!thread_.joinable()) return;
  WaitServing([this] { return Finished(); });
  thread_.join();
}

void TConnection::Main() {
  worker_.Enter();
  try {
    Serve();
  } catch (...) {
    // The worker failed internally (for instance no memory for a huge message): the
    // connection ends like any other, below.
  }
  End();
  finished_.store(true);
  std::weak_ptr<TCore> core = core_.weak_from_this();
  try {
    Application().Post([core, id = id_] { NoticeEnded(core, id); });
  } catch (...) {
  }
  Application().Wake();
}

void TConnection::Serve() {
  if (!link_->StartReading(worker_)) return;
  // Called by the link on this thread, which the analysis cannot follow through std::function.
  const auto deliver = [this](TBytes&& message) {
    worker_.Assert();
    Received(std::move(message));
    return !inbox_->Full();
  };
  while (!stop_.load()) {
    // Everything queued goes out before the worker waits; what is queued meanwhile wakes it.
    if (!writing_ && TakeQueued()) {
      if (!SendTaken()) return;
      if (!writing_) continue;
    }
    const bool reading = inbox_->MayRead();
    TEvents events = link_->Wait(writing_, reading, worker_);
    if (events.writeDone && writing_ && !FinishPending()) return;
    if (!reading) continue;
    inbox_->Resumed();
    if (events.readable && !link_->ReadAvailable(deliver, worker_)) return;
  }
  // Told to stop: what the system has received already is still handed on.
  link_->ReadAvailable(deliver, worker_);
}

// Worker: true when blocks are there to send (left from the last take, or taken now). A write a
// sender left in flight is taken as being written already.
bool TConnection::TakeQueued() {
  if (next_ < taken_.size()) return true;
  taken_.clear();
  next_ = 0;
  bool started = false;
  if (!queue_->Take(id_, link_.get(), taken_, started)) return false;
  writing_ = started;
  return true;
}

// Worker: sends the taken blocks in order until one is left pending or all have gone out.
// False when the connection has ended.
bool TConnection::SendTaken() {
  while (!writing_ && next_ < taken_.size()) {
    TIoResult result = link_->StartWrite(*taken_[next_], worker_);
    if (result == TIoResult::Failed) return false;
    if (result == TIoResult::Pending) {
      writing_ = true;
    } else {
      queue_->Sent(taken_[next_]->size());
      ++next_;  // Done, or Dropped: a message that can never go out is not retried
    }
  }
  return true;
}

// Worker: the pending write has progress to report. False when the connection has ended.
bool TConnection::FinishPending() {
  TIoResult result = link_->FinishWrite(worker_);
  if (result == TIoResult::Failed) return false;
  if (result != TIoResult::Pending) {
    writing_ = false;
    queue_->Sent(taken_[next_]->size());
    ++next_;
  }
  return true;
}

// Worker, at its end: no sender writes to the link from here on; a write one left in flight is
// taken, so that the shutdown settles it; the link is closed; what did not go out is given back.
void TConnection::End() {
  queue_->Forget(link_.get());
  try {
    if (!writing_) TakeQueued();
  } catch (...) {
    // No memory to take it: the write stays the queue's, given back below.
  }
  if (link_->Shutdown(worker_) && writing_) {
    queue_->Sent(taken_[next_]->size());
    ++next_;
  }
  GiveBackUnsent();
}

// Worker, at its end: the blocks taken and not sent go back to the queue's front, for whichever
// connection serves it next (a server's queue ends with its connection).
void TConnection::GiveBackUnsent() {
  std::vector<TBlock> unsent;
  if (next_ < taken_.size()) {
    unsent.assign(taken_.begin() + static_cast<std::ptrdiff_t>(next_), taken_.end());
  }
  taken_.clear();
  next_ = 0;
  writing_ = false;
  queue_->GiveBack(id_, std::move(unsent));
}

void TConnection::Received(TBytes&& message) {
  std::weak_ptr<TCore> core = core_.weak_from_this();
  const std::size_t size = message.size();
  inbox_->Added(size);
  // Taken once the delivery has run, thrown or been dropped unrun: the count never outlives it.
  std::shared_ptr<void> ticket(nullptr, [inbox = inbox_, size](void*) { inbox->Taken(size); });
  Application().Post(
      [core, ticket = std::move(ticket), number = number_, bytes = std::move(message)]() mutable {
        DeliverTo(core, number, std::move(bytes));
      });
}

bool RetireFrom(TConnections& list, std::uint64_t id) {
  auto it = std::find_if(list.begin(), list.end(), [id](const auto& c) { return c->Id() == id; });
  if (it == list.end()) return false;
  std::unique_ptr<TConnection> connection = std::move(*it);
  list.erase(it);
  connection->Join();
  return true;
}

void WaitServing(const std::function<bool()>& done) {
  TApplication& app = Application();
  while (!done()) {
    if (!app.ServeRequests() && !done()) app.WaitForRequest(std::nullopt);
  }
}

}  // namespace zrv::pipes_detail
