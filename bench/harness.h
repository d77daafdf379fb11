// A small self-timing harness shared by the benchmark programs, so that every figure can be taken
// on Linux and, from the Windows build, under Wine (Google Benchmark exists only for Linux here).
//
// Each program measures its own samples with the steady clock, prints a table for people and one
// "RESULT<TAB>name<TAB>value<TAB>unit" line per figure for scripts/bench. Medians and p99 are
// taken over the samples of one run; the caller decides how to interleave what it compares.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/env.h"
#include "tests/support/tail_reader.h"
#include "tests/support/test_support.h"

namespace zrv::bench {

using TClock = std::chrono::steady_clock;

// Milliseconds between two instants, as a fraction.
double MsBetween(TClock::time_point from, TClock::time_point to);

// A set of measurements (any unit) with order statistics.
class TSamples {
 public:
  void Add(double value) { values_.push_back(value); }
  std::size_t Count() const { return values_.size(); }
  bool Empty() const { return values_.empty(); }
  // Nearest-rank percentile, 0 < p <= 100; 0 when empty.
  double Percentile(double p) const;
  double Median() const { return Percentile(50); }
  double P99() const { return Percentile(99); }
  double Min() const;
  double Max() const;
  double Mean() const;

 private:
  std::vector<double> values_;
};

// The figures of one program: a table printed at the end, and machine-readable result lines.
class TReport {
 public:
  explicit TReport(std::string title) : title_(std::move(title)) {}
  // One figure. `name` has no blanks (scripts key on it); `note` is free text for the table.
  void Add(const std::string& name, double value, const std::string& unit,
           const std::string& note = "");
  // A sample set as median, p99, min and max (names: name + ".median" and so on).
  void AddSamples(const std::string& name, const TSamples& samples, const std::string& unit);
  void Print() const;

 private:
  struct TRow {
    std::string name;
    double value;
    std::string unit;
    std::string note;
  };
  std::string title_;
  std::vector<TRow> rows_;
};

// "linux" or "windows" (the build; under Wine the latter).
const char* PlatformName();

// The environment (children started afterwards inherit it), unique names and temporary files
// come from the test support, as in the tests.
using test::GetEnv;
using test::RemoveFile;
using test::SetEnv;
using test::TempPath;
using test::UniqueName;

// Directory of the running program, with trailing separator: the agent, the notifier and the
// benchmark programs are all built there.
std::string BinDir();
// File name suffix of programs: ".exe" on Windows, "" on Linux (the notifier is Kestrone.exe on
// both).
const char* ExeSuffix();
// A program of BinDir, quoted as a command line's first word.
std::string QuotedProgram(const std::string& name);
// The agent the benchmarks run, quoted as a command line's first word: $ZRV_BENCH_AGENT when set
// (another build's agent, for before/after figures in one run; its notifier Kestrone.exe must be
// beside it, the agent starts it from its own directory), else ZRVAgent of BinDir.
std::string AgentCommand();

// Runs the main thread's message processing until `done` holds or `limit` passes, waking at
// least every `step`. Returns the last value of `done`.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               std::chrono::microseconds step = std::chrono::microseconds(500));
void PumpFor(std::chrono::milliseconds span);

using test::TTailReader;  // tests/support/tail_reader.h

// What the system reports about a running process: CPU time used so far and memory.
struct TProcessUsage {
  bool ok = false;
  double cpuMs = 0;                // user + system, at the clock tick resolution the system keeps
  double preciseCpuMs = -1;        // Linux: sum of the threads' scheduler run time (ns); else -1
  std::uint64_t rssBytes = 0;      // resident set (Linux VmRSS) / working set (Windows)
  std::uint64_t peakRssBytes = 0;  // VmHWM / PeakWorkingSetSize
  // Linux (and under Wine, from the Linux side): the sum of voluntary_ctxt_switches of all the
  // process's threads, i.e. how often one of them went to sleep and was woken again; else -1.
  double wakeUps = -1;
};

// The figures of a Linux process from its /proc directory `dir` (any path form the platform's
// file calls take: under Wine, "Z:\\proc\\<pid>"). `ticksPerSecond`: the unit of utime and stime.
TProcessUsage ProcUsage(const std::string& dir, double ticksPerSecond);

// `process` is what os::TChildProcess::HandleValue gives: the pid on Linux, the process handle
// (owned by the TChildProcess, which must still exist) on Windows.
TProcessUsage QueryProcess(std::uint32_t process);
// The calling process itself.
TProcessUsage QuerySelf();
// Under Wine: the figures of the wineserver of this Wine prefix (what every Wine process's
// system calls to it cost); ok false elsewhere.
TProcessUsage QueryWineServer();

// Where the program's own output goes: standard output, unless QuietChildren moved it.
std::FILE* Out();
// Children started from now on (and theirs) write their standard output to nowhere, while Out()
// still reaches this program's standard output (Linux; on Windows the programs started are
// GUI programs without one).
void QuietChildren();

// Keeps a crashing child from writing a core file (Linux; nothing on Windows). Inherited.
void DisableCoreFiles();

}  // namespace zrv::bench
