// What the shared half of the pipe components (connection.cpp, client.cpp, server.cpp) needs of a
// platform backend (pipes_win.cpp, pipes_posix.cpp), and the reverse. Not part of the public
// interface.
//
// The shared half owns every thread and all main-thread state, and the order of the client's
// peer check; a backend only wraps the system's objects: a connected pipe end (TLink), a
// listening endpoint (TListener) and a client's end not yet trusted (TOpenedPipe), which says who
// serves it. Every backend call below is made on the thread named beside it. What fails says why
// (TFailure, pipes.h), so the reason reaches whoever reads it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/base/thread_role.h"
#include "platform/pipes/pipes.h"

namespace zrv::pipes_detail {

// A thread that owns state of its own (a connection's worker, a server's listener thread): its
// fields are ZRV_GUARDED_BY its role, its functions ZRV_REQUIRES it (platform/base/thread_role.h).
using TWorkerRole = TThreadRole;

using TBytes = std::vector<std::uint8_t>;
// One queued message. Shared, never changed once queued: a broadcast queues one copy for all.
using TBlock = std::shared_ptr<const TBytes>;

enum class TIoResult {
  Done,     // the message went out whole
  Pending,  // it goes out later: wait for TEvents::writeDone, then FinishWrite
  Dropped,  // this message can never go out (too large for the socket); the connection is fine
  Failed,   // the connection has ended
  NotNow,   // WriteNow only: nothing was written; the worker writes it (and meets what stopped it)
};

struct TEvents {
  bool woken = false;      // Wake was called
  bool readable = false;   // ReadAvailable has something to do
  bool writeDone = false;  // FinishWrite has something to do
};

// A connected pipe end. Owner: the connection's worker, which closes it when it ends. Number and
// Wake may be called on any thread; WriteNow by a sender holding the lock of the send queue the
// link serves; everything else on the worker thread only (`worker`: the worker's role).
//
// Who writes when: one write at a time, in the queue's order. A sender writes (WriteNow) only
// under the queue's lock while nothing is queued and no write is in flight; the worker writes
// (StartWrite, FinishWrite) only the blocks it took from the queue, while it holds them, which no
// sender's WriteNow can then overlap (connection.h, TSendQueue). The worker makes the queue stop
// sending through the link before it shuts it down.
class TLink {
 public:
  virtual ~TLink() = default;
  // 32-bit number of the connection (Windows: the handle value; Linux: the descriptor).
  virtual std::uint32_t Number() const = 0;
  // The account the peer runs under, as the system vouches for it; "" when unknown. Called once,
  // on the main thread, before the worker starts.
  virtual std::string PeerAccount() const { return ""; }
  // Any thread: makes a Wait in progress (or the next one) return with `woken`.
  virtual void Wake() = 0;

  // A sender, under `sendLock` (the lock of the queue the link serves), with nothing queued and
  // no write in flight: writes one message without waiting. Done, or Dropped (it can never go
  // out) when finished with; Pending (Windows: the overlapped write did not complete at once):
  // it is in flight, the block must stay alive, and the worker finishes it (FinishWrite on
  // TEvents::writeDone) as if its own StartWrite had left it pending; NotNow: nothing was
  // written (no room now, a shortage, or a failure the worker will meet itself).
  virtual TIoResult WriteNow(const TBytes& block, const TMutex& sendLock)
      ZRV_REQUIRES(sendLock) = 0;

  // Arms reading (Windows: the first overlapped read). False when the connection has ended.
  virtual bool StartReading(const TWorkerRole& worker) ZRV_REQUIRES(worker) = 0;
  // Starts sending one message. The block stays alive until the write is done or cancelled.
  virtual TIoResult StartWrite(const TBytes& block, const TWorkerRole& worker)
      ZRV_REQUIRES(worker) = 0;
  // Continues the write that StartWrite (or WriteNow) left pending.
  virtual TIoResult FinishWrite(const TWorkerRole& worker) ZRV_REQUIRES(worker) = 0;
  // Blocks until something is to be done; `writePending` asks to hear of write progress too,
  // `readWanted` of arriving messages (false: the connection is not read from meanwhile).
  virtual TEvents Wait(bool writePending, bool readWanted, const TWorkerRole& worker)
      ZRV_REQUIRES(worker) = 0;
  // Reads the messages that have arrived and hands each whole one to `deliver` (empty messages
  // are consumed silently), stopping early when `deliver` returns false. False when the
  // connection has ended.
  virtual bool ReadAvailable(const std::function<bool(TBytes&&)>& deliver,
                             const TWorkerRole& worker) ZRV_REQUIRES(worker) = 0;
  // Ends every pending operation and closes the pipe end; afterwards only Number and Wake may
  // be called. True when a write left pending turned out to have gone out whole after all.
  virtual bool Shutdown(const TWorkerRole& worker) ZRV_REQUIRES(worker) = 0;
};

// Listening endpoint of a server. Owner: the server's listener thread (`listener`: its role),
// which alone calls everything but Wake; Wake from any thread.
class TListener {
 public:
  virtual ~TListener() = default;
  virtual void Wake() = 0;
  // Makes sure the pipe is being listened on. Error None when it is; otherwise why it cannot be
  // created now (the caller retries after a pause).
  virtual TFailure Listen(const TWorkerRole& listener) ZRV_REQUIRES(listener) = 0;
  // A client that passed the admission check; a null link when woken, or for a refused client
  // that was closed at once without anything read from it; the failure when the endpoint failed
  // (the caller pauses, then Listens again).
  using TAccepted = TResult<std::unique_ptr<TLink>>;
  static TAccepted NoLink() { return TAccepted(nullptr); }
  // Waits until a client connects or Wake is called.
  virtual TAccepted Accept(const TWorkerRole& listener) ZRV_REQUIRES(listener) = 0;
  // Waits until Wake is called or `ms` passes (kForever: no limit).
  virtual void Sleep(std::uint32_t ms, const TWorkerRole& listener) ZRV_REQUIRES(listener) = 0;
  static constexpr std::uint32_t kForever = 0xFFFFFFFFu;
};

// Creates the listener of pipe `pipeName` at `place`, admitting whom `admission` names. Nothing
// is created in the system until Listen.
std::unique_ptr<TListener> MakeListener(const std::string& pipeName, TPipePlace place,
                                        TPipeAdmission admission);

// A client's end of a pipe, open but not trusted yet: nothing has been read from it or written
// to it. Used by the thread that opened it. Destroying it closes it unread (Linux: on the closer
// thread where passed descriptors may be queued on it).
class TOpenedPipe {
 public:
  virtual ~TOpenedPipe() = default;
  // Whether the process serving the pipe runs under `account`, by the platform's rule (Linux: its
  // SO_PEERCRED uid is the account's uid; Windows: the pipe object's owner is the account's SID,
  // or BUILTIN\Administrators when the account is LocalSystem, and its DACL lets no other account
  // add instances or change its security). An unknown account: false.
  virtual bool ServedBy(const std::string& account) = 0;
  // The name of the account the server runs under, for a failure's text (Linux: the uid's name,
  // else "uid N"; Windows: the owner SID's name, else its string form); "" when unknown.
  virtual std::string ServerAccount() = 0;
  // Why the last ServedBy refused a server that does run under the account, for a failure's text
  // (Windows: "pipe lets <account> add instances" when the pipe's DACL would let another account
  // serve it); "" when the refusal was the account's, which ServerAccount names.
  virtual std::string Refusal() { return ""; }
  // Readies the checked end for its worker; the failure when it cannot be.
  virtual TResult<std::unique_ptr<TLink>> MakeLink() = 0;
};

// Backend, any thread, before OpenClient: whether a client may open pipe `pipeName` at `place`
// for a server that must run under `account`, from what the system says of the place alone
// (Linux, place Server: the directory's owner and mode, place_posix.cpp; nothing on Windows,
// place_win.cpp). Error None when it may; NoServer when nothing is there; Refused with the path
// and what is wrong with it when the place cannot be trusted.
TFailure CheckPlace(const std::string& pipeName, TPipePlace place, const std::string& account);

// Backend, any thread: where pipe `pipeName` at `place` is served by a server of this process
// (Windows: \\.\pipe\N; Linux: os::UserPipeServerPlace or os::ServerPipePath).
TPipeAddress ServerAddress(const std::string& pipeName, TPipePlace place);

// Backend, any thread. Opens pipe `pipeName` at `place` on this machine as a client, waiting up
// to `waitMs` for a free instance (none at all when no such pipe exists). The failure when it
// cannot be opened.
TResult<std::unique_ptr<TOpenedPipe>> OpenClient(const std::string& pipeName, TPipePlace place,
                                                 std::uint32_t waitMs);

// The link of a checked connection, or why there is none.
using TConnectResult = TResult<std::unique_ptr<TLink>>;

// Shared half, any thread. Checks the pipe's place (CheckPlace), opens pipe `pipeName`
// (OpenClient) and checks that the serving process runs under `account` before anything is read
// or written; a refused end is closed unread.
TConnectResult ConnectClient(const std::string& pipeName, TPipePlace place, std::uint32_t waitMs,
                             const std::string& account);

// This computer's name, as the system reports it ("" when unknown).
std::string ComputerName();

}  // namespace zrv::pipes_detail
