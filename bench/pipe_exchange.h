// The exchanges the pipe benchmarks time, each over our components and over the raw calls, so
// that both harnesses (Google Benchmark on Linux, the portable one everywhere) time the same code.
// The main thread's loop is driven directly: ProcessMessages, then WaitForRequest until the peer
// thread reports (no fixed sleep).
//
//   server round trip, ours: a 4-byte request from a raw client thread, answered by TPipeServer's
//                            handler with a 2312-byte Broadcast
//   server round trip, raw:  the same request answered by a raw server thread
//   client throughput, ours: kBurst 17669-byte messages written with TPipeClient::Write to a raw
//                            reader thread
//   client throughput, raw:  the same messages written with plain calls
//
// Threads: created, stepped and destroyed on the main thread (Application() initialised).
#pragma once

#include <cstddef>
#include <memory>

namespace zrv::bench {

inline constexpr std::size_t kRequestSize = 4;
inline constexpr std::size_t kReplySize = 2312;
inline constexpr std::size_t kOrderSize = 17669;
inline constexpr int kBurst = 64;  // messages per throughput step

class TExchange {
 public:
  virtual ~TExchange() = default;
  // One round trip, or one burst of kBurst messages read whole by the peer.
  virtual void Step() = 0;
  // True when any exchange so far went wrong (the figures are then worthless).
  virtual bool Failed() const = 0;
};

std::unique_ptr<TExchange> MakeServerRoundTrip(bool ours);
std::unique_ptr<TExchange> MakeClientThroughput(bool ours);

}  // namespace zrv::bench
