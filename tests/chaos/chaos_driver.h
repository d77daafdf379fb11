// The chaos run: the real ZRVAgent (and the notifier Kestrone.exe it starts) against a fake RunAs
// server of the run's own, with faults injected together, at random, from one seed:
//
//  - alarm orders and command orders, some of whose programs are missing (the agent retries them
//    about once a second; the program appears when the chaos ends, so each runs once then);
//  - one of the RunAs server's pipes restarted (the agent's connection drops), both restarted;
//  - the agent stopped and continued (Linux SIGSTOP/SIGCONT; Windows NtSuspendProcess and
//    NtResumeProcess);
//  - clients of the agent's own account on its per-user pipe that send junk of every size,
//    clients that connect and never read for a few seconds, and up to maxLingeringClients that
//    connect and never read for the rest of the chaos (every broadcast queues for them until the
//    agent drops them);
//  - notifiers in KESTRONE_MODE=chaos: each start picks a behaviour from the seed and its launcher
//    id (normal, late ready, dying before readiness, never ready, crashing after asking) and logs
//    it, so that the run can tell afterwards what each start did.
//
// The same seed gives the same schedule of events (orders, faults, their sizes and pauses) and the
// same notifier choice for the same launcher id; what the system makes of the timing differs from
// run to run. The seed comes from ZRV_CHAOS_SEED when set, the chaos phase's length from
// ZRV_CHAOS_SECONDS.
//
// Phases: warm-up (calm notifiers, a few orders and clients, one pipe restart), settle, baseline;
// chaos; settle (the missing programs appear first), final figures; a quiet second; the exit order.
// Invariants are checked at the end and listed in TChaosResult::failures (see docs/testing.md).
//
// Owner and thread: the caller's main thread, which RunChaos keeps processing messages (it serves
// the fake RunAs server and the run's pipe clients). The run sets the environment its agent
// inherits (ZRV_TRACE, KESTRONE_*, XDG_SESSION_ID, ZRV_RUNAS_ACCOUNT) and puts it back afterwards;
// it removes every file it made unless ZRV_CHAOS_KEEP=1.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace zrv::chaos {

struct TChaosSettings {
  std::uint64_t seed = 1;
  std::chrono::seconds duration{20};  // the chaos phase
  // Starts the agent (ZRVAgent of the test support's BinDir) with the environment set; its output
  // goes wherever the caller wants it.
  std::function<std::unique_ptr<test::TTestProcess>()> startAgent;
  // Directory of the built programs, with its trailing separator: chaos_mark is started from here.
  std::string binDir;
  // Events per second of the chaos phase: alarm orders (the other kinds scale with it).
  double alarmsPerSecond = 4;
  int maxMissingPrograms = 4;    // command orders whose program is missing, at most
  int maxLingeringClients = 12;  // never-reading clients that stay, at most
  // Memory flat: end <= quarter * (1 + memoryGrowth) + memorySlackKiB. Off under sanitizers.
  bool checkMemory = true;
  double memoryGrowth = 0.25;
  long memorySlackKiB = 4096;
  // Wake-ups of the idle agent over the quiet second, at most (Linux; under Wine the figure
  // includes Wine's own traffic). Negative: not checked.
  double idleWakeUps = 2;
  std::FILE* progress = stdout;  // what the run does, as it goes; null: quiet
  int progressSeconds = 1;       // one line per this many seconds of the chaos phase
};

struct TMemorySample {
  double seconds = 0;  // since the chaos phase began
  long memoryKiB = -1;
  long residentKiB = -1;
};

struct TChaosResult {
  std::uint64_t seed = 0;
  std::vector<std::string> failures;  // each broken invariant, as a sentence
  std::map<std::string, int> counts;  // events and outcomes by name (see Summary)
  std::vector<TMemorySample> memory;  // once a second during chaos, then the end
  std::string baseline;               // the agent's resources after warm-up, and at the end
  std::string final;
  double idleWakeUps = -1;  // over the quiet second; -1 where the system gives no figure
  std::optional<int> exitCode;
  double exitMs = -1;  // from the exit order to the agent's end
  // Every count, the memory series (at most 24 samples, evenly spread) and the failures, for
  // people to read.
  std::string Summary() const;
};

// ZRV_CHAOS_SEED when set (decimal), else a fresh random seed.
std::uint64_t SeedFromEnvironment();
// ZRV_CHAOS_SECONDS when set, else `fallback`.
std::chrono::seconds DurationFromEnvironment(std::chrono::seconds fallback);

TChaosResult RunChaos(const TChaosSettings& settings);

}  // namespace zrv::chaos
