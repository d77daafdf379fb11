// Fixture of the fault, load and hostile-input tests: the real ZRVAgent against the fake RunAs
// server of the end-to-end tests, plus what these tests measure of the agent's process.
//
// ZRV_AGENT_WRAPPER (a command line, e.g. "valgrind --error-exitcode=99") runs every agent these
// tests start under that program; ZRV_LONG_TESTS=1 runs the load tests at their full size on
// every platform.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orders/records.h"
#include "platform/os/cmdline.h"
#include "platform/os/files.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/scratch_dir.h"

namespace zrv::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

#ifdef _WIN32
// The Windows build's tests are scaled as under Wine wherever they run (process starts cost tens of
// milliseconds there); where Wine's answers differ from Windows', test::UnderWine() tells.
inline constexpr bool kUnderWine = true;
#else
inline constexpr bool kUnderWine = false;
#endif

inline bool LongTests() {
  const char* value = std::getenv("ZRV_LONG_TESTS");
  return value != nullptr && std::string(value) == "1";
}

// `full` natively; `reduced` under Wine (process starts cost tens of milliseconds there) and in
// the sanitizer builds, unless ZRV_LONG_TESTS=1.
inline int Scaled(int full, int reduced) {
  return (kUnderWine || kSanitized) && !LongTests() ? reduced : full;
}

// Command line of the tiny program fault_touch: creates the file `path` and exits.
inline std::string TinyTouchCommandLine(const std::string& path) {
  return "\"" + BinDir() + "fault_touch" + kExe + "\" \"" + path + "\"";
}

// A command order as short as its command line allows (the rest of an order reads as zeros).
inline std::vector<std::uint8_t> ShortCommandOrder(const std::string& commandLine) {
  std::vector<std::uint8_t> order = EncodeCommandOrder(commandLine);
  order.resize(offsetof(TRunAsInfo, CommandLine) + commandLine.size() + 1);
  return order;
}

// Lines of a text file that begin with `prefix`.
inline int CountLinesWithPrefix(const std::string& path, const std::string& prefix) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// What the system tells of a process's resources (Linux: /proc); nullopt where it cannot.
std::optional<int> DescriptorCount(unsigned long pid);
// A number field of /proc/<pid>/status ("VmRSS:" in KiB, "VmHWM:", "Threads:").
std::optional<long> ResidentKiB(unsigned long pid, const char* field = "VmRSS:");
// This process's id.
unsigned long SelfId();

class FaultTest : public AgentE2E {
 protected:
  void TearDown() override {
    if (!gate_.empty()) {
      os::AppendToFile(gate_ + ".end", "end\n");  // the silent notifiers end
      SetEnv("KESTRONE_GATE", "");
    }
    AgentE2E::TearDown();
  }
  // The agent's notifiers become ready at once and then stay without asking until the test ends
  // (KESTRONE_MODE=gated with its gate open): their blocks wait for the test's own requests. (The
  // agent drops the block of a notifier that has ended, so a crashed one's block is not kept.)
  void UseSilentNotifiers() {
    gate_ = TempPath("zrv_fault_gate");
    os::AppendToFile(gate_, "open\n");
    SetEnv("KESTRONE_MODE", "gated");
    SetEnv("KESTRONE_GATE", gate_);
  }
  // The agent, under ZRV_AGENT_WRAPPER when that is set.
  std::unique_ptr<TTestProcess> StartWrappedAgent(const std::string& path = "") {
    const std::string agent = path.empty() ? BinDir() + "ZRVAgent" + kExe : path;
    const char* wrapper = std::getenv("ZRV_AGENT_WRAPPER");
    if (wrapper == nullptr || *wrapper == '\0') return StartAgentAt(agent);
    std::vector<std::string> words = os::SplitCommandLine(wrapper).value();
    std::vector<std::string> args(words.begin() + 1, words.end());
    args.push_back(agent);
    return std::make_unique<TTestProcess>(words[0], args, outputPath_);
  }
  bool Wrapped() const {
    const char* wrapper = std::getenv("ZRV_AGENT_WRAPPER");
    return wrapper != nullptr && *wrapper != '\0';
  }
  std::string AgentOutput() const {
    std::string all;
    for (const std::string& line : ReadLines(outputPath_)) all += line + "\n";
    return all;
  }
  // The number after `prefix` in the first trace line that begins with it; nullopt when none.
  std::optional<std::uint32_t> TraceNumber(const std::string& prefix) const {
    for (const std::string& line : Traces()) {
      if (line.rfind(prefix, 0) == 0) return std::stoul(line.substr(prefix.size()));
    }
    return std::nullopt;
  }
  int CountTrace(const std::string& prefix) const {
    return CountLinesWithPrefix(tracePath_, prefix);
  }
  void QuitAndExpectZero(TTestProcess& agent, std::chrono::milliseconds limit = kWaitLimit) {
    agent.RequestQuit();
    EXPECT_EQ(WaitExitPumping(agent, limit), std::optional<int>(0)) << AgentOutput();
  }

 private:
  std::string gate_;
};

}  // namespace zrv::test
