// One connection of a pipe component and what both components build on it: the send queue, the
// inbox, the connection's worker, and the core that owns connections. Not part of the public
// interface; client.cpp and server.cpp build TPipeClient and TPipeServer on it.
//
// Threads: a connection's worker thread does the I/O on the connection's link, except that a
// sender (the main thread) writes a block at once under the send queue's lock when the link is
// idle (TSendQueue); the main thread creates, stops and joins connections and runs everything
// the workers hand it (received messages, the end of a connection) through the application's
// main-thread queue. What both touch is either atomic or ZRV_GUARDED_BY a TMutex; what the worker
// alone touches is ZRV_GUARDED_BY its role (TWorkerRole, pipes_internal.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/app/main_thread.h"
#include "platform/base/mutex.h"
#include "platform/pipes/pipes.h"
#include "platform/pipes/pipes_internal.h"

namespace zrv::pipes_detail {

// Blocks waiting to go out, oldest first, and who writes to the link that serves them: the one
// hand-over from senders to a worker.
//
// A sender (the main thread) that finds nothing queued and no write in flight writes its block
// at once, without waiting, under the queue's lock (TLink::WriteNow): the reply leaves before
// Push returns, and no thread is woken. What cannot go out at once (no room in the system's
// buffer, a shortage, a failing link), and every block behind one that waits, is appended under
// the lock instead, and the taker (the worker of the connection that serves the queue now) is
// woken; that worker takes everything queued under the lock and writes it outside it. A worker
// that took blocks holds the queue until they have all gone out, and no sender writes meanwhile,
// so blocks go out in the order pushed, each once. A write WriteNow leaves in flight (Windows) is
// handed to the taker with the queue held for it, and the taker finishes it.
//
// A client's queue, which outlives its connections, is never sent from by two workers at once:
// a connection that replaces a dying one waits for the dying worker to give back what it could
// not send (GiveBack puts those blocks back at the front and wakes the new taker). A worker
// makes the queue forget its link (Forget) before it shuts the link down, so no sender writes to
// a closed link. A server's queue belongs to one connection and ends with it, unsent blocks
// included.
//
// The queue counts the bytes of its blocks that have not gone out yet (queued, or taken or in
// flight and not sent), so that a sender can bound what a peer that never reads makes us hold; a
// block written at once has gone out.
class TSendQueue {
 public:
  // Main thread: writes the block at once when nothing is queued or in flight, else appends it
  // and wakes the taker when the queue was empty (otherwise a wake is on its way already, or the
  // holder takes the rest when its blocks have gone out). False, and nothing sent or queued,
  // when the block would take the bytes not gone out yet past `limit`.
  bool Push(TBlock block, std::size_t limit = SIZE_MAX) ZRV_EXCLUDES(mutex_);
  // Worker `taker` (of `link`): moves every queued block into `into` and holds the queue until
  // it calls again with nothing left; false (nothing taken; its hold, if any, released when
  // nothing is queued) when nothing is queued, another worker holds the queue, or `link` is not
  // the taker's link any more. `started`: true when the one block taken is a write a sender
  // started on `link` and left in flight (taken even after the link was forgotten).
  bool Take(std::uint64_t taker, const TLink* link, std::vector<TBlock>& into, bool& started)
      ZRV_EXCLUDES(mutex_);
  // Worker `taker`, at its end: the blocks it took but did not send go back to the front, its
  // hold ends, and the taker (a connection that replaced it) is woken to send them.
  void GiveBack(std::uint64_t taker, std::vector<TBlock> unsent) ZRV_EXCLUDES(mutex_);
  // Main thread: the connection (`id`, `link`) Push writes to and wakes; null: none.
  void SetTaker(std::uint64_t id, TLink* link) ZRV_EXCLUDES(mutex_);
  // Any thread: `link` is written to and woken no more, if it is the taker. A worker calls it
  // before it shuts its link down, the main thread before it destroys the link.
  void Forget(const TLink* link) ZRV_EXCLUDES(mutex_);
  // Worker: a block of `size` bytes has gone out (or can never go out).
  void Sent(std::size_t size) { unsent_.fetch_sub(size); }

 private:
  std::atomic<std::size_t> unsent_{0};
  TMutex mutex_;
  std::deque<TBlock> blocks_ ZRV_GUARDED_BY(mutex_);
  std::uint64_t holder_ ZRV_GUARDED_BY(mutex_) = 0;  // worker with blocks in flight; 0: none
  // blocks_.front() is a write WriteNow left in flight on the holder's link, not yet taken
  bool started_ ZRV_GUARDED_BY(mutex_) = false;
  TLink* taker_ ZRV_GUARDED_BY(mutex_) = nullptr;
  std::uint64_t takerId_ ZRV_GUARDED_BY(mutex_) = 0;
};

// What one connection has handed to the main thread that the main thread has not delivered yet.
// Its worker stops reading from the connection while the inbox is full, so a peer that sends
// faster than the handlers run fills the system's pipe buffer, not our memory: a connection holds
// at most kInboxMessages messages or kInboxBytes bytes here, plus the one message that crossed
// the bound. Shared by the worker (fills) and the posted deliveries (empty it).
class TInbox {
 public:
  static constexpr std::size_t kInboxMessages = 64;
  static constexpr std::size_t kInboxBytes = std::size_t{64} * 1024;

  bool Full() const { return messages_.load() >= kInboxMessages || bytes_.load() >= kInboxBytes; }
  // Worker: one message is on its way to the main thread.
  void Added(std::size_t size);
  // Any thread (where the delivery ran or was dropped): that message is gone; a worker paused on
  // a full inbox is woken.
  void Taken(std::size_t size) ZRV_EXCLUDES(linkMutex_);
  // Worker: true when it may read now. Otherwise it is marked paused (woken by Taken).
  bool MayRead();
  void Resumed() { paused_.store(false); }
  // Main thread: the link Taken wakes; null once the connection is gone.
  void SetLink(TLink* link) ZRV_EXCLUDES(linkMutex_);

 private:
  std::atomic<std::size_t> messages_{0};
  std::atomic<std::size_t> bytes_{0};
  std::atomic<bool> paused_{false};
  TMutex linkMutex_;
  TLink* link_ ZRV_GUARDED_BY(linkMutex_) = nullptr;
};

// What a component keeps of its connections: the core. The component owns it through a
// shared_ptr and joins all of its threads before it lets go of it, so a worker may use its core
// freely; work a worker posts to the main thread holds only a weak_ptr to the core and becomes a
// no-op once the component is gone.
class TCore : public std::enable_shared_from_this<TCore> {
 public:
  TCore(void* sender, const TOnPipeMessage& handler) : sender_(sender), handler_(handler) {}
  virtual ~TCore() = default;
  TCore(const TCore&) = delete;
  TCore& operator=(const TCore&) = delete;

  // Main thread: one whole received message. Nothing happens once the component is gone.
  void Deliver(std::uint32_t pipe, TBytes&& message) ZRV_REQUIRES_MAIN_THREAD;
  // Main thread: the worker of connection `id` has ended (posted by the worker).
  virtual void Ended(std::uint64_t id) ZRV_REQUIRES_MAIN_THREAD = 0;

  bool alive_ ZRV_MAIN_THREAD_ONLY = true;  // false from the component's destructor on

 private:
  void* const sender_;
  const TOnPipeMessage& handler_;  // the component's OnPipeMessage; used only while alive_
};

// One connection of a component: the link, its worker thread, its inbox, and the send queue it
// serves (its own, or the client's, which outlives connections). Owner: the component's core,
// on the main thread. The worker ends when told to stop (Stop) or when the connection ends; it
// then gives back what it could not send, posts Ended to the core and wakes the main thread,
// which joins it (Join, or the destructor).
class TConnection final {
 public:
  // `sharedQueue`: the queue to serve; null: a queue of the connection's own.
  TConnection(TCore& core, std::unique_ptr<TLink> link, TSendQueue* sharedQueue);
  ~TConnection();
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  std::uint64_t Id() const { return id_; }
  std::uint32_t Number() const { return number_; }
  const std::string& PeerAccount() const { return peerAccount_; }
  TSendQueue& Queue() { return *queue_; }
  bool Finished() const { return finished_.load(); }

  // Main thread: starts the worker, which first sends what the queue holds. Throws
  // std::system_error when no thread can be started.
  void Start() ZRV_REQUIRES_MAIN_THREAD;
  // Main thread: asks the worker to close the pipe and end.
  void Stop() ZRV_REQUIRES_MAIN_THREAD;
  // Main thread: waits for the worker's end, serving main-thread requests meanwhile.
  void Join() ZRV_REQUIRES_MAIN_THREAD;

 private:
  void Main();
  void Serve() ZRV_REQUIRES(worker_);
  bool TakeQueued() ZRV_REQUIRES(worker_);
  bool SendTaken() ZRV_REQUIRES(worker_);
  bool FinishPending() ZRV_REQUIRES(worker_);
  void End() ZRV_REQUIRES(worker_);
  void GiveBackUnsent() ZRV_REQUIRES(worker_);
  void Received(TBytes&& message) ZRV_REQUIRES(worker_);

  TCore& core_;
  std::unique_ptr<TLink> link_;
  TSendQueue ownQueue_;
  TSendQueue* const queue_;
  const std::uint64_t id_;
  const std::uint32_t number_;
  const std::string peerAccount_;  // who the peer runs as, read before the worker starts
  const std::shared_ptr<TInbox> inbox_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};

  // The worker thread's own: the role it takes at its entry, and what only it touches.
  TWorkerRole worker_;
  std::vector<TBlock> taken_ ZRV_GUARDED_BY(worker_);  // taken from the queue, sent in order
  std::size_t next_ ZRV_GUARDED_BY(worker_) = 0;       // how many of taken_ went out
  bool writing_ ZRV_GUARDED_BY(worker_) = false;       // taken_[next_] is being written
};

using TConnections = std::vector<std::unique_ptr<TConnection>>;

// Main thread: joins and forgets connection `id` if `list` holds it.
bool RetireFrom(TConnections& list, std::uint64_t id) ZRV_REQUIRES_MAIN_THREAD;

// Main thread: waits until `done` holds, serving other threads' synchronous requests meanwhile
// (a worker may be blocked in one). Whatever makes `done` true wakes the main thread.
void WaitServing(const std::function<bool()>& done) ZRV_REQUIRES_MAIN_THREAD;

}  // namespace zrv::pipes_detail
