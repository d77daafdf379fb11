// TPipeServer and TPipeClient against the same exchange over the system's own pipe calls, in one
// run, with Google Benchmark (Linux). The exchanges are described in pipe_exchange.h; the
// portable program pipes_ratio times the same ones and prints the ratios, on Linux and under Wine.
//
//   BM_ServerRoundTrip_Ours / _Raw    one 4-byte request and its 2312-byte reply
//   BM_ClientThroughput_Ours / _Raw   64 messages of 17669 bytes read whole by the peer
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "bench/pipe_exchange.h"
#include "platform/app/app.h"

namespace zrv::bench {
namespace {

void Run(benchmark::State& state, std::unique_ptr<TExchange> exchange) {
  for (auto _ : state) exchange->Step();
  if (exchange->Failed()) state.SkipWithError("exchange failed");
}

void BM_ServerRoundTrip_Ours(benchmark::State& state) { Run(state, MakeServerRoundTrip(true)); }
void BM_ServerRoundTrip_Raw(benchmark::State& state) { Run(state, MakeServerRoundTrip(false)); }

void BM_ClientThroughput_Ours(benchmark::State& state) {
  Run(state, MakeClientThroughput(true));
  state.SetBytesProcessed(state.iterations() * kBurst * static_cast<std::int64_t>(kOrderSize));
}
void BM_ClientThroughput_Raw(benchmark::State& state) {
  Run(state, MakeClientThroughput(false));
  state.SetBytesProcessed(state.iterations() * kBurst * static_cast<std::int64_t>(kOrderSize));
}

BENCHMARK(BM_ServerRoundTrip_Ours)->UseRealTime();
BENCHMARK(BM_ServerRoundTrip_Raw)->UseRealTime();
BENCHMARK(BM_ClientThroughput_Ours)->UseRealTime();
BENCHMARK(BM_ClientThroughput_Raw)->UseRealTime();

}  // namespace
}  // namespace zrv::bench

int main(int argc, char** argv) {
  zrv::Application().Initialize();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
