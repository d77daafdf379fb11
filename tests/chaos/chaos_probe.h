// What the chaos run asks of the system about the agent's process, and the stop/continue fault.
// Backends: chaos_probe_posix.cpp (/proc, signals), chaos_probe_win.cpp (tool help snapshots,
// GetProcessMemoryInfo, NtSuspendProcess; under Wine the Linux side's /proc through Z:\proc for the
// wake-ups). Any thread; nothing is kept between calls.
#pragma once

#include <optional>
#include <string>

namespace zrv::chaos {

struct TAgentFigures {
  std::optional<long> threads;      // threads of the process
  std::optional<long> descriptors;  // Linux: open descriptors; Windows: handles (not under Wine)
  std::optional<long> children;     // processes whose parent it is (Linux: zombies included)
  std::optional<long> memoryKiB;    // Linux: VmRSS; Windows: private bytes (Wine: working set)
  std::optional<long> residentKiB;  // Linux: VmRSS; Windows: working set
  // Sum of voluntary_ctxt_switches over the process's threads (Linux; under Wine the Linux
  // process that runs the program). nullopt where the system gives no such figure.
  std::optional<double> wakeUps;
};

// The figures of process `pid` now; every field nullopt that could not be read.
TAgentFigures Measure(unsigned long pid);

// Stops every thread of process `pid` (Linux: SIGSTOP; Windows: NtSuspendProcess) and lets them go
// on again (SIGCONT; NtResumeProcess). False when the system refused.
bool StopProcess(unsigned long pid);
bool ContinueProcess(unsigned long pid);

// Keeps processes started from now on from writing core files when they crash (Linux; nothing
// on Windows). Inherited by the agent and its notifiers.
void NoCoreFiles();

// Copies the file `from` to `to` as an executable program (the missing program that appears).
bool InstallProgram(const std::string& from, const std::string& to);

}  // namespace zrv::chaos
