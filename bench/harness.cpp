/*
 * Turns raw measurements into order statistics and report lines, keeps the main thread's messages
 * moving while a benchmark waits, and reads a Linux process's figures from its /proc directory.
 * Samples gathered in TSamples become rows through TReport::AddSamples, and Print writes the rows
 * to Out(), first as a table, then as RESULT lines. The platform parts call ProcUsage with a
 * directory and a tick rate, so one parser serves both Linux and Wine; a process that vanishes
 * during the read gives ok false, not an exception.
 */
#include "bench/harness.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>

#include "platform/app/app.h"
#include "platform/os/user.h"

namespace zrv::bench {

double MsBetween(TClock::time_point from, TClock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double TSamples::Percentile(double p) const {
  if (values_.empty()) return 0;
  std::vector<double> sorted = values_;
  std::sort(sorted.begin(), sorted.end());
  // Ranks count from 1 and nothing is interpolated: with 10 samples, p = 50 gives rank 5 (index 4,
  // the fifth smallest) and p = 99 gives ceil(9.9) = 10, the maximum. Raising the rank to 1 keeps
  // the unsigned subtraction from wrapping.
  const double rank = std::ceil(p / 100.0 * static_cast<double>(sorted.size()));
  const std::size_t index = static_cast<std::size_t>(std::max(rank, 1.0)) - 1;
  return sorted[std::min(index, sorted.size() - 1)];
}

double TSamples::Min() const {
  return values_.empty() ? 0 : *std::min_element(values_.begin(), values_.end());
}

double TSamples::Max() const {
  return values_.empty() ? 0 : *std::max_element(values_.begin(), values_.end());
}

double TSamples::Mean() const {
  if (values_.empty()) return 0;
  return std::accumulate(values_.begin(), values_.end(), 0.0) / static_cast<double>(values_.size());
}

void TReport::Add(const std::string& name, double value, const std::string& unit,
                  const std::string& note) {
  rows_.push_back(TRow{name, value, unit, note});
}

void TReport::AddSamples(const std::string& name, const TSamples& samples,
                         const std::string& unit) {
  // The count goes into the note of all four rows: an empty set reports zeros, and n=0 tells them
  // from measured ones.
  const std::string n = "n=" + std::to_string(samples.Count());
  Add(name + ".median", samples.Median(), unit, n);
  Add(name + ".p99", samples.P99(), unit, n);
  Add(name + ".min", samples.Min(), unit, n);
  Add(name + ".max", samples.Max(), unit, n);
}

void TReport::Print() const {
  std::fprintf(Out(), "\n%s (%s)\n", title_.c_str(), PlatformName());
  std::size_t width = 4;
  for (const TRow& row : rows_) width = std::max(width, row.name.size());
  for (const TRow& row : rows_) {
    std::fprintf(Out(), "  %-*s %14.3f %-6s %s\n", static_cast<int>(width), row.name.c_str(),
                 row.value, row.unit.c_str(), row.note.c_str());
  }
  // Scripts get six significant digits where the table rounds to three decimals: 0.00012345 shows
  // as 0.000 above but in full here. The note is left out.
  for (const TRow& row : rows_) {
    std::fprintf(Out(), "RESULT\t%s\t%s\t%.6g\t%s\n", PlatformName(), row.name.c_str(), row.value,
                 row.unit.c_str());
  }
  std::fflush(Out());
}

std::string BinDir() { return os::ExeDirectory(); }

std::string QuotedProgram(const std::string& name) { return "\"" + BinDir() + name + "\""; }

std::string AgentCommand() {
  const std::string agent = GetEnv("ZRV_BENCH_AGENT");
  return agent.empty() ? QuotedProgram(std::string("ZRVAgent") + ExeSuffix()) : "\"" + agent + "\"";
}

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               std::chrono::microseconds step) {
  TApplication& app = Application();
  const TClock::time_point deadline = TClock::now() + limit;
  // The cast truncates, so the default step of 500 us would become 0 ms; the floor makes it 1 ms.
  const auto wait = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(step),
                             std::chrono::milliseconds(1));
  for (;;) {
    app.ProcessMessages();
    // Tested after the messages and before the deadline, so a limit of zero still gets one full
    // pass and what the last pass brought in counts.
    if (done()) return true;
    if (TClock::now() >= deadline) return false;
    app.WaitForRequest(wait);
  }
}

void PumpFor(std::chrono::milliseconds span) {
  PumpUntil([] { return false; }, span);
}

namespace {

// Fields 14 and 15 of a stat file (utime, stime), as milliseconds.
bool StatCpuMs(const std::filesystem::path& stat, double ticksPerSecond, double& cpuMs) {
  std::ifstream file(stat);
  std::string text;
  try {
    // A thread or process that ends while its file is read fails the read (ESRCH) by an
    // exception of the stream buffer, which the iterator does not catch.
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return false;
  }
  const std::size_t close = text.rfind(')');  // the command name may hold blanks
  // A text that ends at the parenthesis would make substr throw.
  if (close == std::string::npos || close + 2 > text.size()) return false;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  // The text now begins at field 3, just after the command name, so counting starts there. With
  // utime 250, stime 50 and 100 ticks per second, the result is 300 * 1000 / 100 = 3000 ms.
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      cpuMs = static_cast<double>(utime + std::stoull(field)) * 1000.0 / ticksPerSecond;
      return true;
    }
  }
  return false;
}

// Sum of the first field of every thread's schedstat (time on a CPU, ns), as ms; -1 when none.
double SchedCpuMs(const std::filesystem::path& dir) {
  std::error_code error;
  double totalNs = 0;
  bool any = false;
  // The error code covers only opening the directory, which then yields no entries; a failure
  // while advancing throws and is caught in ProcUsage.
  for (const auto& task : std::filesystem::directory_iterator(dir / "task", error)) {
    std::ifstream file(task.path() / "schedstat");
    unsigned long long ns = 0;
    if (file >> ns) {
      totalNs += static_cast<double>(ns);
      any = true;
    }
  }
  return any ? totalNs / 1e6 : -1;
}

// Sum of voluntary_ctxt_switches over every thread's status file; -1 when none was read.
double VoluntarySwitches(const std::filesystem::path& dir) {
  static const std::string kKey = "voluntary_ctxt_switches:";
  std::error_code error;
  double total = 0;
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator(dir / "task", error)) {
    std::ifstream file(task.path() / "status");
    std::string line;
    while (std::getline(file, line)) {
      // Matched at the line's start only, since "nonvoluntary_ctxt_switches:" contains the same
      // text.
      if (line.rfind(kKey, 0) == 0) {
        total += std::stod(line.substr(kKey.size()));
        any = true;
        break;
      }
    }
  }
  return any ? total : -1;
}

// Number on the line "key:", or 0 without such a line. stoull skips the blanks before it and stops
// at the unit, so "VmRSS:   1234 kB" gives 1234.
std::uint64_t StatusKb(const std::filesystem::path& status, const std::string& key) {
  std::ifstream file(status);
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
  }
  return 0;
}

// Only an unusable stat file returns early with ok false. Missing scheduler or switch figures stay
// -1 while ok is true, so callers must check those separately.
TProcessUsage ProcUsageOrThrow(const std::string& dir, double ticksPerSecond) {
  TProcessUsage usage;
  const std::filesystem::path path(dir);
  if (!StatCpuMs(path / "stat", ticksPerSecond, usage.cpuMs)) return usage;
  usage.preciseCpuMs = SchedCpuMs(path);
  usage.rssBytes = StatusKb(path / "status", "VmRSS") * 1024;
  usage.peakRssBytes = StatusKb(path / "status", "VmHWM") * 1024;
  usage.wakeUps = VoluntarySwitches(path);
  usage.ok = true;
  return usage;
}

}  // namespace

TProcessUsage ProcUsage(const std::string& dir, double ticksPerSecond) {
  try {
    return ProcUsageOrThrow(dir, ticksPerSecond);
  } catch (const std::exception&) {
    return TProcessUsage();  // the process ended meanwhile, or a file could not be read
  }
}

}  // namespace zrv::bench
