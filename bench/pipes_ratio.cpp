// Our pipe components against the raw calls in the same run, on every platform: the round trip of
// a 4-byte request and a 2312-byte reply through TPipeServer, and the one-way throughput of
// 17669-byte messages through TPipeClient (exchanges in pipe_exchange.h).
//
// Both sides of a comparison stay set up for the whole run and are timed in alternating blocks
// (ours first in even rounds, raw first in odd ones), so that a disturbance of the shared machine
// hits both alike; the ratio is the median over rounds of ours / raw for the same round.
//
// Usage: pipes_ratio [rounds [round-trips per block [bursts per block]]]
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bench/harness.h"
#include "bench/pipe_exchange.h"
#include "platform/app/app.h"

namespace zrv::bench {
namespace {

struct TComparison {
  TSamples oursStepMs;  // every single step of ours
  TSamples rawStepMs;
  TSamples ratios;  // per round: ours block time / raw block time
  bool failed = false;
};

// Times `steps` steps one by one; returns the block's total milliseconds.
double TimeBlock(TExchange& exchange, int steps, TSamples& stepMs) {
  double total = 0;
  for (int i = 0; i < steps; ++i) {
    const TClock::time_point start = TClock::now();
    exchange.Step();
    const double ms = MsBetween(start, TClock::now());
    stepMs.Add(ms);
    total += ms;
  }
  return total;
}

TComparison Compare(std::unique_ptr<TExchange> ours, std::unique_ptr<TExchange> raw, int rounds,
                    int steps) {
  TComparison result;
  TSamples ignored;
  TimeBlock(*ours, steps, ignored);  // warm-up: threads, buffers, caches
  TimeBlock(*raw, steps, ignored);
  for (int round = 0; round < rounds; ++round) {
    double oursMs, rawMs;
    if (round % 2 == 0) {
      oursMs = TimeBlock(*ours, steps, result.oursStepMs);
      rawMs = TimeBlock(*raw, steps, result.rawStepMs);
    } else {
      rawMs = TimeBlock(*raw, steps, result.rawStepMs);
      oursMs = TimeBlock(*ours, steps, result.oursStepMs);
    }
    result.ratios.Add(oursMs / rawMs);
  }
  result.failed = ours->Failed() || raw->Failed();
  return result;
}

int ArgOr(int argc, char** argv, int index, int fallback) {
  return argc > index ? std::atoi(argv[index]) : fallback;
}

int Main(int argc, char** argv) {
  const int rounds = ArgOr(argc, argv, 1, 30);
  const int roundTrips = ArgOr(argc, argv, 2, 200);
  const int bursts = ArgOr(argc, argv, 3, 10);
  TReport report("Pipes: ours against raw calls, same run");

  TComparison rt =
      Compare(MakeServerRoundTrip(true), MakeServerRoundTrip(false), rounds, roundTrips);
  report.Add("server_round_trip.ours.median", rt.oursStepMs.Median() * 1000, "us",
             "4-byte request, 2312-byte reply");
  report.Add("server_round_trip.ours.p99", rt.oursStepMs.P99() * 1000, "us");
  report.Add("server_round_trip.raw.median", rt.rawStepMs.Median() * 1000, "us");
  report.Add("server_round_trip.raw.p99", rt.rawStepMs.P99() * 1000, "us");
  report.Add("server_round_trip.ratio", rt.ratios.Median(), "x",
             "median over " + std::to_string(rounds) + " rounds; target <= 2");

  TComparison tp = Compare(MakeClientThroughput(true), MakeClientThroughput(false), rounds, bursts);
  const double burstMb = kBurst * static_cast<double>(kOrderSize) / 1e6;
  report.Add("client_throughput.ours", burstMb / (tp.oursStepMs.Median() / 1000), "MB/s",
             "17669-byte messages, bursts of 64, median burst");
  report.Add("client_throughput.raw", burstMb / (tp.rawStepMs.Median() / 1000), "MB/s");
  report.Add("client_throughput.ratio", tp.ratios.Median(), "x",
             "time ours / time raw; target <= 2");
  report.Add("failed", rt.failed || tp.failed ? 1 : 0, "", "1: an exchange went wrong");
  report.Print();
  return rt.failed || tp.failed ? 1 : 0;
}

}  // namespace
}  // namespace zrv::bench

int main(int argc, char** argv) {
  zrv::Application().Initialize();
  return zrv::bench::Main(argc, argv);
}
