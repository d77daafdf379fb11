// Message pipes: TPipeClient and TPipeServer.
//
// On Windows a pipe named N is the named pipe \\.\pipe\N (message type, message read mode,
// overlapped I/O). On Linux it is an AF_UNIX SOCK_SEQPACKET path socket whose directory is set by
// the pipe's place (TPipePlace), a directory other accounts cannot write; never an abstract name.
// One application message is one pipe message; zero-byte messages are never delivered.
//
// Failures keep their reason: TPipeClient::LastFailure says why the last Connect failed and
// TPipeServer::ListenFailure why the pipe cannot be served now (TFailure), so that what an
// operator reads can name it.
//
// Layers: this header is the whole public interface. The platform-neutral half: connection.cpp
// (one connection: its worker thread, its inbox and its send queue), client.cpp (TPipeClient:
// connect, the order of its peer check, its one connection at a time) and server.cpp
// (TPipeServer: the listener, its connections, broadcast). pipes_internal.h is what a backend
// (pipes_win.cpp, pipes_posix.cpp) supplies: the system's pipe objects and who the peer is.
//
// Threads: every public member is called on the main thread. Each component runs worker threads
// of its own (one per client connection; for the server, a listener plus one per connected client)
// that never call agent code: received messages are posted to the application's main-thread queue
// and delivered to OnPipeMessage during TApplication::ProcessMessages, in order per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/app/exception.h"
#include "platform/app/stream.h"
#include "platform/base/failure.h"

namespace zrv {

class EPipeException : public Exception {
 public:
  ZRV_NOINLINE explicit EPipeException(std::string message);
  const char* ClassName() const override { return "EPipeException"; }
};

// Where a pipe named N lives. Windows: both are the named pipe \\.\pipe\N of this machine.
enum class TPipePlace {
  // A pipe of the user's own processes (the agent's per-user pipe). Linux: the path socket
  // $XDG_RUNTIME_DIR/N when that is a 0700 directory of the user's and the path fits an address,
  // else /tmp/ZRVAgent-<uid>/N (a 0700 directory of the user's, made when missing), else, where
  // another account holds that name, N in a directory the server's process makes for itself
  // (platform/os/places_posix.h; Address() says which, and why). A client looks by the same rule,
  // without making anything. A server holds "<socket path>.lock" while it serves: a second server
  // (another session's agent) never takes a live server's socket (ListenFailure Busy, naming the
  // account whose socket it is; it keeps trying), and replaces a socket file that a server which
  // died left behind.
  User,
  // One of the RunAs server's pipes. Linux: the path socket $ZRV_RUNAS_DIR/N (default /run/zrv),
  // never an abstract name. A client connects only when that directory and its parents are owned
  // by root or the server's account and writable by nobody else (else Refused, the detail naming
  // the path and what is wrong; no directory or socket: NoServer). A server makes the directory
  // (0755) when it is missing, and serves under the same lock rule as User.
  Server,
};

// Where an active server's pipe is, for the programs its process starts and for people.
struct TPipeAddress {
  // What a client opens: Windows "\\.\pipe\N"; Linux the socket's path. Empty when no place can
  // be had (then `note` says why).
  std::string path;
  // Why the pipe is not where the platform would put it first ("" when it is; Linux: why the
  // per-user pipe is not in $XDG_RUNTIME_DIR).
  std::string note;
};

// Whom a server admits.
enum class TPipeAdmission {
  OwnAccount,  // processes of this process's own account only (the per-user pipe)
  AnyAccount,  // every local account (the RunAs server's pipes; Windows: the server DACL)
};

// Sender: the component; pipe: 32-bit number of the connection the message came on;
// stream: exactly one received message, positioned at its start, valid during the call.
using TOnPipeMessage = std::function<void(void* sender, std::uint32_t pipe, TStream& stream)>;

// Tunables of the components. The shipped program uses the defaults; tests may shorten them.
struct TPipeTimings {
  std::uint32_t deactivateWaitMs = 10000;  // TPipeServer::SetActive(false) upper bound
  std::uint32_t createRetryMs = 100;       // pause before re-creating a pipe that failed
};

class TPipeClient {
 public:
  TPipeClient();
  ~TPipeClient();  // disconnects without delivering anything further
  TPipeClient(const TPipeClient&) = delete;
  TPipeClient& operator=(const TPipeClient&) = delete;

  // "." or empty or this computer's name (any case) means this machine.
  void SetServerName(const std::string& name);  // EPipeException while connected
  const std::string& ServerName() const;
  void SetPipeName(const std::string& name);  // EPipeException while connected or invalid
  const std::string& PipeName() const;
  void SetPlace(TPipePlace place);  // EPipeException while connected; default User
  TPipePlace Place() const;
  // The account the server process must run under; checked on every connection before anything
  // is read or written. Defaults to os::RunAsServerAccount(). An unknown account refuses all.
  void SetServerAccount(const std::string& account);
  const std::string& ServerAccount() const;

  // True at once when connected. Fails at once when no such pipe exists; otherwise waits up to
  // waitMs for a free instance. The main thread is never held by that wait: while every instance
  // is busy, it does its work meanwhile as ProcessMessages does (handlers run, a quit sets the
  // terminate flag, a session end is held until Connect has returned). A connection that fails
  // the peer check is closed and false.
  bool Connect(std::uint32_t waitMs);
  // Drops (during ProcessMessages) when the connection ends for any reason.
  bool Connected() const;
  // Why the last Connect failed; error None before any attempt and after one that succeeded (a
  // connection that ends later leaves it None until the next attempt).
  const TFailure& LastFailure() const;
  // Queues a copy of the bytes and returns at once; false (nothing queued) when not connected.
  // The queue belongs to the component: blocks still queued when a connection ends go first on
  // the next one.
  bool Write(const void* data, std::size_t count);
  // Stops the worker and marks the client not connected; wait: also waits for the worker's end,
  // serving main-thread requests meanwhile. Messages already received are still delivered.
  void Disconnect(bool wait);

  TOnPipeMessage OnPipeMessage;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

class TPipeServer {
 public:
  static constexpr int kMaxClients = 102;    // served at once
  static constexpr int kResumeClients = 99;  // accepting resumes at or below this
  // Bytes broadcast to one client that have not gone out to it yet (beyond what the system's
  // pipe buffer took), at most: a client that never reads is dropped by the broadcast that
  // would take it past this, and the others get that broadcast all the same.
  static constexpr std::size_t kMaxQueuedBytes = std::size_t{256} * 1024;

  explicit TPipeServer(TPipeTimings timings = {});
  ~TPipeServer();  // deactivates
  TPipeServer(const TPipeServer&) = delete;
  TPipeServer& operator=(const TPipeServer&) = delete;

  void SetPipeName(const std::string& name);  // EPipeException while active or invalid
  const std::string& PipeName() const;
  void SetPlace(TPipePlace place);  // EPipeException while active; default User
  TPipePlace Place() const;
  void SetAdmission(TPipeAdmission admission);  // EPipeException while active; default OwnAccount
  TPipeAdmission Admission() const;
  // True: starts listening; never fails to the caller (a pipe that cannot be created is retried).
  // Admits the processes that Admission names.
  // False: stops listening, closes every connection, waits at most deactivateWaitMs for the
  // workers while dispatching main-thread messages (a quit met there is consumed, not obeyed).
  void SetActive(bool active);
  bool Active() const;
  // Why the active server cannot listen on its pipe now (it keeps trying); error None while it
  // listens, and while inactive. A change wakes the main thread (TApplication::Wake).
  TFailure ListenFailure() const;
  // Where the pipe is served, decided when the server was activated; empty while inactive.
  const TPipeAddress& Address() const;
  // The bound on what waits for one client (default kMaxQueuedBytes). A server whose clients are
  // trusted to read everything it sends (a RunAs server's bursts of orders to its agents) may
  // lift it with SIZE_MAX. Main thread; takes effect with the next Broadcast.
  void SetMaxQueuedBytes(std::size_t bytes);
  // Queues one message to every connected client, most recently connected first, stopping at the
  // first refusal (a message over 65535 bytes is refused). True when every connection took it.
  // A client that would have more than the bound (SetMaxQueuedBytes) waiting for it is dropped
  // (its connection closed) rather than queued for; that is no refusal: the broadcast goes on to
  // the rest.
  bool Broadcast(const void* data, std::size_t count);
  // Number of clients registered now.
  int ClientCount() const;
  // The account the client on connection `pipe` runs under, as the system vouches for it (Linux:
  // its SO_PEERCRED uid's name, else "uid N"; Windows: its token's user, DOMAIN\name or the SID's
  // string form); "" when unknown or no such connection is registered.
  std::string ClientAccount(std::uint32_t pipe) const;

  TOnPipeMessage OnPipeMessage;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

// Name rule shared by both components: empty, over 63 characters or containing '\' is invalid.
bool IsValidPipeName(const std::string& name);

}  // namespace zrv
