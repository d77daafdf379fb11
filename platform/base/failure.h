// One shape for what the platform layer reports when a call fails: a kind that callers decide on,
// and a detail that people read (the system's text, or ours where the system has none). A call
// that gives something back returns TResult<T>, either the value or the failure; a call that gives
// nothing back returns a TFailure whose kind is None when it went well. Library code: nothing here
// writes trace lines; the program decides what a failure shows.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace zrv {

// What went wrong, as far as a caller can act on it.
enum class TFailureKind {
  None,            // no failure
  NoServer,        // pipe client: no such pipe (nobody serves it)
  Busy,            // pipe client: every instance is taken; server: the name is held by another
  Refused,         // pipe client: the server does not run under the expected account (or is remote)
  NameTooLong,     // the name (Linux: with its directory) does not fit an address or pipe path
  OutOfResources,  // out of descriptors, handles, memory or threads
  InvalidArgument,  // what the caller passed cannot be used (a command line that names no program)
  AlreadyExists,    // what was to be created is held already by one of ours (a second instance)
  Other,            // anything else; the detail holds the system's text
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
