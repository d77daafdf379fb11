// One shape for what the platform layer reports when a call fails: a kind that callers decide on,
// and a detail that people read (the system's text, or ours where the system has none). A call
// that gives something back returns TResult<T>, either the value or the failure; a call that gives
// nothing back returns a TFailure whose kind is None when it went well. Library code: nothing here
// writes trace lines; the program decides what a failure shows.
//
// The one rule for failures, layer by layer (docs/architecture.md, "Failures"):
//  - The low layer, the thin wrappers of the system's calls that the backends share (Linux
//    fd_posix.h: Poll, ReceiveMessage; Windows handle_win.h and the calls around a handle),
//    returns what the system gives: -errno (or -1 with errno set; Windows: FALSE or an empty
//    THandle, with GetLastError set), or an owning wrapper left empty. os::SystemFailure
//    (fd_posix.h, system_text_win.h) makes a TFailure of an errno or a Windows error code.
//  - The platform's interfaces (platform/os/*.h, the pipes' backends behind pipes_internal.h)
//    return TResult<T> when they give something back and TFailure when they do not. A caller
//    decides on the kind and hands the detail on unchanged to a trace or status line.
//  - What is no failure is no TFailure: an answer that may be "none" (an account of that name, a
//    child that has not ended yet, a SID) is a std::optional or an empty value its header names;
//    a yes-or-no question (TProcessWatch::Ended, os::ServingLockHeld) and a best effort whose
//    failure nobody acts on beyond saying so (os::AppendToFile, os::ShellOpen) answer with a bool;
//    a wait or a transfer with several outcomes its caller branches on answers with an enum of
//    them (os::TReadyResult, the pipes' TIoResult). A check's verdict with its reason
//    (TPipeVerdict) is an answer too.
//  - Exceptions: only the system's own components throw, as their users expect: TPipeClient and
//    TPipeServer throw EPipeException for a misuse (a name changed while connected or active, an
//    invalid name), TThread throws Exception when no thread can be started; std::bad_alloc may
//    come from anything that allocates. Nothing else throws for a failure of the system's. The
//    core catches at its handlers (orders/DatMod.cpp) and at the main loop (agent/agent.cpp).
//
// One list of kinds for every domain (pipes, the instance guard, starting programs), not one list
// per domain, because failures cross the domains unchanged: os::SystemFailure makes the
// OutOfResources and Other failures of all three, and os::UserSocketDir's failure (the directory it
// could not make, with the system's text) reaches both a pipe server (the per-user pipe's place)
// and a program start (its readiness socket's place) as it is. Lists per domain would need a
// translation at each of those crossings, and TResult a variant per list, for nine kinds. The cost
// is that a switch over one domain's failure names the kinds that domain never reports
// (agent/agent.cpp does, in one line); each kind below says which domain reports it.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace zrv {

// What went wrong, as far as a caller can act on it.
enum class TFailureKind {
  None,         // no failure
  NoServer,     // pipes, client: no such pipe (nobody serves it)
  Busy,         // pipes, client: every instance is taken; server: the name is held by another
  Refused,      // pipes, client: the server does not run under the expected account (or is remote)
  NameTooLong,  // pipes, places: the name (Linux: with its directory) does not fit an address
  OutOfResources,   // any domain: out of descriptors, handles, memory or threads
  InvalidArgument,  // programs, places, pipe servers: what the caller passed cannot be used (a
                    // command line that names no program, a relative ZRV_RUNAS_DIR)
  AlreadyExists,    // instance guard: held already by one of ours (a second instance)
  Other,            // any domain: anything else; the detail holds the system's text
};

struct TFailure {
  TFailureKind kind = TFailureKind::None;
  // Pipes: Refused: "server runs as <account>, not <expected>", on Windows why a server of the
  // right account is still not trusted ("pipe lets <account> add instances"), on Linux
  // "<directory>: <what is wrong>"; Busy (Linux path sockets): who holds it. Starting programs:
  // "invalid command line" or the system's text ("No such file or directory"). OutOfResources and
  // Other: the system's text. Otherwise usually empty.
  std::string detail;

  bool Failed() const { return kind != TFailureKind::None; }
};

// Either the value a call gives back or why it could not (a failure whose kind is not None).
// Tested as a bool: true when it holds the value.
template <typename T>
class [[nodiscard]] TResult {
 public:
  TResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  TResult(TFailure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool Ok() const { return state_.index() == 0; }
  explicit operator bool() const { return Ok(); }

  // The value; throws std::bad_variant_access when there is none (test Ok first).
  T& Value() & { return std::get<0>(state_); }
  const T& Value() const& { return std::get<0>(state_); }
  T&& Value() && { return std::get<0>(std::move(state_)); }
  // The value, or `fallback` when the call failed.
  T ValueOr(T fallback) && { return Ok() ? std::get<0>(std::move(state_)) : std::move(fallback); }

  // Why the call failed; a failure of kind None when it did not.
  const TFailure& Failure() const {
    static const TFailure kNone;
    return Ok() ? kNone : std::get<1>(state_);
  }

 private:
  std::variant<T, TFailure> state_;
};

}  // namespace zrv
