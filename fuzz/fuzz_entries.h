// Entry points shared by the libFuzzer targets (fuzz/*_fuzzer.cpp) and the corpus replay test
// (tests/fuzz_replay): each runs one input through the agent's own code and checks what must hold
// afterwards. A broken rule throws TBrokenRule, which a fuzzer reports as a crash (the exception
// escapes) and the replay test as a failure.
//
// The message handlers run on a real TDM, created on first use and kept for the whole process,
// with its channels never connected, the exit order and the idle-timer reset replaced by counters
// and the launcher pacing shortened. Every launcher an order starts is stopped before the entry
// returns, so the next order reaps it. Launchers can start nothing: the process's search path
// names an empty directory, command-mode orders name no path, and the notifier must be absent
// from the program's directory (checked; the entry throws otherwise).
//
// Thread: the main thread (the first to call Application()). Not re-entrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace zrv::fuzz {

class TBrokenRule : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// One message for RunAsClientPipeMessage (a launch order).
void LaunchOrder(const std::uint8_t* data, std::size_t size);
// The same message and rules on a hub whose launchers are never started (no thread runs): the
// order's decoding and its handling alone, thousands of times faster than LaunchOrder.
void LaunchOrderHandling(const std::uint8_t* data, std::size_t size);
// One message for AgentControlClientPipeMessage.
void ControlMessage(const std::uint8_t* data, std::size_t size);
// One message for AlarmTestPipeIAPipeMessage, against a broadcast list holding items of the ids
// 0, 1 (twice), 0xFFFFFFFF and, for inputs whose last byte is even, the id the message asks for.
void AlarmRequest(const std::uint8_t* data, std::size_t size);
// One text for SplitCommandLine.
void CommandLine(const std::uint8_t* data, std::size_t size);

// Stops every launcher of the hub and frees it (the next entry call makes a new one). For test
// programs that end cleanly; a fuzzer never calls it.
void ReleaseHub();

struct TTarget {
  const char* name;  // also the corpus directory: fuzz/corpus/<name>/
  void (*run)(const std::uint8_t*, std::size_t);
};
// Every target, in a fixed order.
const std::vector<TTarget>& Targets();

}  // namespace zrv::fuzz
