// Linux only: the readiness wait (the per-launch NOTIFY_SOCKET) while other processes flood that
// socket with datagrams, as any account can where it is an abstract address; what a start that
// cannot be made says.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/process.h"
#include "platform/os/socket_posix.h"
#include "tests/os/os_test_util.h"

namespace zrv::os {
namespace {

using test::ChildProgram;
using test::Quoted;
using test::TScopedEnv;
using test::TScratchDir;

// NOTIFY_SOCKET as process `pid` got it; empty when it cannot be read.
std::string NotifySocketOf(std::uint32_t pid) {
  const std::string environment = test::ReadText("/proc/" + std::to_string(pid) + "/environ");
  const std::string key = "NOTIFY_SOCKET=";
  std::size_t at = 0;
  while (at < environment.size()) {
    const std::size_t end = environment.find('\0', at);
    const std::string entry = environment.substr(at, end - at);
    if (entry.rfind(key, 0) == 0) return entry.substr(key.size());
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

// Threads sending datagrams to one address as fast as they can, until destroyed or `limit`.
// Several, so that together they keep its queue full most of the time.
constexpr int kFloodThreads = 4;
class TDatagramFlood {
 public:
  TDatagramFlood(const std::string& notifySocket, std::chrono::milliseconds limit) {
    sockaddr_un address;
    const socklen_t length = NotifySocketAddress(notifySocket, address);
    const auto end = std::chrono::steady_clock::now() + limit;
    for (int i = 0; i < kFloodThreads; ++i) {
      threads_.emplace_back([this, address, length, end] {
        const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const char datagram[] = "STATUS=flooding";
        while (!stop_.load() && std::chrono::steady_clock::now() < end) {
          sendto(s, datagram, sizeof datagram - 1, MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address), length);
        }
        close(s);
      });
    }
  }
  ~TDatagramFlood() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

struct TFloodCase {
  const char* name;
  const char* lifeMs;  // how long the child (never ready) runs before it ends by itself
  std::uint32_t timeoutMs;
  TReadyResult expected;
};

class ReadinessFloodTest : public testing::TestWithParam<TFloodCase> {};

// The wait ends by its deadline, or as soon as the child has ended when that comes first, however
// many datagrams arrive meanwhile: before that limit, never when the flood stops.
TEST_P(ReadinessFloodTest, AFloodHoldsUpNeitherTheDeadlineNorTheExit) {
  const TFloodCase& c = GetParam();
  TScratchDir dir;
  // Without a runtime directory: the socket is in the user's own directory under /tmp. The flood
  // comes from our own account, the only one that can reach it.
  TScopedEnv runtime("XDG_RUNTIME_DIR", "", true);
  // The child sleeps for lifeMs, writes its report and ends, never ready.
  auto child = TChildProcess::Start(Quoted(ChildProgram()) + " report " +
                                        Quoted(dir.File("report.txt")) + " " + c.lifeMs + " -",
                                    {.workDir = dir.Path(), .watchReady = true})
                   .ValueOr(nullptr);
  ASSERT_NE(child, nullptr);
  std::string notifySocket;
  ASSERT_TRUE(test::WaitUntil([&] {
    notifySocket = NotifySocketOf(child->HandleValue());
    return !notifySocket.empty();
  }));
  ASSERT_EQ(notifySocket.substr(0, 1), "/") << "never an abstract name";
  const auto limit = test::kWaitLimit;
  TDatagramFlood flood(notifySocket, 2 * limit);
  const auto start = std::chrono::steady_clock::now();
  const TReadyResult result = child->WaitReady(c.timeoutMs);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result, c.expected);
  EXPECT_LT(took, limit) << "the wait ran on while the flood lasted";
  child->Kill();
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ReadinessFloodTest,
    testing::Values(TFloodCase{"NeverReady", "60000", 500, TReadyResult::TimedOut},
                    TFloodCase{"EndsFirst", "700",
                               static_cast<std::uint32_t>(test::kWaitLimit.count()),
                               TReadyResult::Failed}),
    [](const testing::TestParamInfo<TFloodCase>& info) { return std::string(info.param.name); });

// A line that names no program, or whose quotes do not close, is the caller's failure, told apart
// from what the system refuses (whose own text it carries).
TEST(ChildProcessPosixTest, AnInvalidCommandLineIsTheCallersFailure) {
  for (const std::string& line :
       {std::string(), std::string("   "), "'unbalanced " + ChildProgram()}) {
    SCOPED_TRACE(line);
    for (bool watchReady : {false, true}) {
      auto started = TChildProcess::Start(line, {.watchReady = watchReady});
      EXPECT_EQ(started.Failure().kind, TFailureKind::InvalidArgument);
      EXPECT_EQ(started.Failure().detail, "invalid command line");
    }
  }
  auto missing = TChildProcess::Start("zrv-no-such-program-on-any-path");
  EXPECT_EQ(missing.Failure().kind, TFailureKind::Other);
  EXPECT_EQ(missing.Failure().detail, "No such file or directory");
}

}  // namespace
}  // namespace zrv::os
