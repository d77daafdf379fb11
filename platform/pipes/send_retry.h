// Retrying a send that the system refused for a passing shortage (Linux: ENOBUFS, ENOMEM;
// Windows: ERROR_NO_SYSTEM_RESOURCES, ERROR_NOT_ENOUGH_MEMORY, the quota errors). The message is
// sent again after a pause that doubles from 1 ms up to 100 ms, while the connection's worker
// keeps reading and noticing a stop; only a connection that has really ended drops it. A message
// over 64 KiB (none of the protocol's) that still meets a shortage after 2 s is taken to be too
// large for the system and dropped alone, the connection staying up, as before.
//
// TSendRetry is used by one connection's worker thread only. Not part of the public interface.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>

namespace zrv::pipes_detail {

class TSendRetry {
 public:
  using TClock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirstPause{1};
  static constexpr std::chrono::milliseconds kLongestPause{100};
  static constexpr std::chrono::milliseconds kLargeMessageLimit{2000};
  static constexpr std::size_t kAlwaysRetried = std::size_t{64} * 1024;

  // A send of `size` bytes met a shortage now. True: send it again once Due(); false: drop it.
  bool Shortage(std::size_t size) {
    const TClock::time_point now = TClock::now();
    if (!waiting_) {
      waiting_ = true;
      since_ = now;
      pause_ = kFirstPause;
    } else {
      pause_ = std::min(pause_ * 2, kLongestPause);
    }
    if (size > kAlwaysRetried && now - since_ >= kLargeMessageLimit) {
      waiting_ = false;
      return false;
    }
    due_ = now + pause_;
    return true;
  }
  // The send went out, was dropped, or the connection ended.
  void Clear() { waiting_ = false; }
  bool Waiting() const { return waiting_; }
  // Milliseconds until the next attempt (0: now); only while Waiting().
  int MsUntilDue() const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due_ - TClock::now());
    return static_cast<int>(std::max<long long>(left.count(), 0));
  }

 private:
  bool waiting_ = false;
  TClock::time_point since_{};
  TClock::time_point due_{};
  std::chrono::milliseconds pause_{kFirstPause};
};

// Seam, for tests only: set to `count`, the next `count` sends of this process (a sender's write
// at once, which then leaves the block to the worker, or a worker's) fail as if the system had
// met a shortage (TakeInjectedShortage): one atomic load while none is injected.
inline std::atomic<int> injectedSendShortages{0};
inline std::atomic<int>& InjectedSendShortagesForTesting() { return injectedSendShortages; }
inline bool TakeInjectedShortage() {
  std::atomic<int>& count = injectedSendShortages;
  int left = count.load();
  while (left > 0 && !count.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

}  // namespace zrv::pipes_detail
