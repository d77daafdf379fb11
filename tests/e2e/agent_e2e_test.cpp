// The real ZRVAgent program against a fake RunAs server that owns "ZRV_RunAs" and
// "ZRV_AgentControl" in this test process.
#include <functional>

#include "orders/pipe_names.h"
#include "tests/e2e/e2e_fixture.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace zrv {
namespace {

using namespace std::chrono_literals;
using test::AgentE2E;
using test::TFakeRunAsServer;

TEST_F(AgentE2E, StartsConnectsIntroducesItselfAndReconnectsAfterServerRestart) {
  TFakeRunAsServer server;
  auto agent = StartAgent();
  ASSERT_TRUE(
      test::PumpUntil([&] { return server.received.size() >= 1 && server.BothConnected(); }));
  EXPECT_EQ(server.received[0], CurrentUserName());
  ASSERT_TRUE(WaitTrace(Line("Connected to RunAs Server (")));
  auto lines = Traces();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], Line("Starting AlarmTestPipeIA server ("));
  // The per-user pipe's name written out: the trace line is what this checks.
  EXPECT_EQ(lines[1],
            Line("AlarmTestPipeIA Pipe Name: ZRV_AlarmTestIA_" + CurrentUserName() + " ("));
  EXPECT_EQ(lines[2], Line("Connected to RunAs Server ("));

  server.Stop();
  test::PumpFor(300ms);
  server.Start();
  ASSERT_TRUE(test::PumpUntil([&] { return server.received.size() >= 2; }));
  EXPECT_EQ(server.received[1], CurrentUserName());
  lines = Traces();
  // A connect that lands while the server is still going away counts too: at least two.
  EXPECT_GE(std::count(lines.begin(), lines.end(), Line("Connected to RunAs Server (")), 2);
  EXPECT_TRUE(agent->Running());

  agent->RequestQuit();
  EXPECT_EQ(WaitExitPumping(*agent), std::optional<int>(0));
}

TEST_F(AgentE2E, KeepsRunningWithoutServerAndServesItsOwnPipe) {
  auto agent = StartAgent();
  ASSERT_TRUE(
      WaitTrace(Line("AlarmTestPipeIA Pipe Name: " + AlarmTestPipeName(CurrentUserName()) + " (")));
  test::PumpFor(500ms);
  EXPECT_TRUE(agent->Running());
  TPipeClient client;
  client.SetServerAccount(CurrentUserName());
  client.SetPipeName(AlarmTestPipeName(CurrentUserName()));
  EXPECT_TRUE(test::PumpUntil([&] { return client.Connect(1000); }));
  client.Disconnect(true);
  ASSERT_TRUE(agent->RequestQuit());
  EXPECT_EQ(WaitExitPumping(*agent), std::optional<int>(0));
}

TEST_F(AgentE2E, SecondInstanceInTheSameSessionExitsAtOnceAndNeverConnects) {
  TFakeRunAsServer server;
  auto first = StartAgent();
  ASSERT_TRUE(test::PumpUntil([&] { return server.received.size() == 1; }));
  auto second = StartAgent();
  EXPECT_EQ(WaitExitPumping(*second), std::optional<int>(0));
  EXPECT_TRUE(WaitTrace(Line("We are the 2nd instance. Exiting. + (")));
  test::PumpFor(300ms);
  EXPECT_EQ(server.received.size(), 1u);
  EXPECT_TRUE(first->Running());
  first->RequestQuit();
  EXPECT_EQ(WaitExitPumping(*first), std::optional<int>(0));
}

TEST_F(AgentE2E, ExitOrderEndsTheAgentAndOtherControlMessagesAreIgnored) {
  TFakeRunAsServer server;
  auto agent = StartAgent();
  ASSERT_TRUE(test::PumpUntil([&] { return server.BothConnected(); }));
  std::vector<std::uint8_t> longIgnored(5000, 0);
  longIgnored[0] = 1;
  server.SendControl({1});
  server.SendControl(longIgnored);
  server.SendControl({2, 0, 0});
  test::PumpFor(400ms);
  EXPECT_TRUE(agent->Running());
  server.SendControl({0});
  EXPECT_EQ(WaitExitPumping(*agent), std::optional<int>(0));
  EXPECT_TRUE(WaitTrace(Line("Received an order to exit via AGENT_CONTROL_PIPE. Exiting. (")));
}

// Every kind of session end, the Restart Manager's close before it replaces the agent's files
// (ENDSESSION_CLOSEAPP) included, ends the agent with exit 0 and its channels closed. Linux has
// one kind (SIGHUP): the flags are not sent there.
TEST_F(AgentE2E, SessionEndFreesTheHubAndExitsZero) {
  struct TCase {
    const char* name;
    unsigned long endFlags;  // Windows' lParam: ENDSESSION_CLOSEAPP, ENDSESSION_LOGOFF, shutdown
  };
  const TCase cases[] = {{"shutdown", 0}, {"close app", 0x00000001}, {"log off", 0x80000000}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TFakeRunAsServer server;
    auto agent = StartAgent();
    ASSERT_TRUE(test::PumpUntil([&] { return server.BothConnected(); }));
    ASSERT_TRUE(test::PumpUntil([&] { return agent->EndSession(c.endFlags); }));
    EXPECT_EQ(WaitExitPumping(*agent), std::optional<int>(0));
    EXPECT_TRUE(test::PumpUntil([&] { return server.NoneConnected(); }));
  }
}

// With both channels up and nothing to do the agent sleeps without a time limit: each way of
// ending it still reaches it there.
TEST_F(AgentE2E, EachWayOfEndingReachesAnIdleConnectedAgent) {
  struct TCase {
    const char* name;
    std::function<bool(test::TTestProcess&, TFakeRunAsServer&)> end;
  };
  const TCase cases[] = {
      {"quit", [](test::TTestProcess& agent, TFakeRunAsServer&) { return agent.RequestQuit(); }},
      {"session end",
       [](test::TTestProcess& agent, TFakeRunAsServer&) { return agent.EndSession(); }},
      {"exit order",
       [](test::TTestProcess&, TFakeRunAsServer& server) {
         server.SendControl({0});
         return true;
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TFakeRunAsServer server;
    auto agent = StartAgent();
    ASSERT_TRUE(
        test::PumpUntil([&] { return server.received.size() == 1 && server.BothConnected(); }));
    test::PumpFor(300ms);  // long enough for the agent to settle into its wait
    ASSERT_TRUE(c.end(*agent, server));
    EXPECT_EQ(WaitExitPumping(*agent), std::optional<int>(0));
  }
}

TEST_F(AgentE2E, ServerOfAnotherAccountIsRefusedAndNeverHearsTheIdentity) {
  test::SetEnv("ZRV_RUNAS_ACCOUNT", "zrv-no-such-account");
  TFakeRunAsServer server;
  auto agent = StartAgent();
  test::SetEnv("ZRV_RUNAS_ACCOUNT", CurrentUserName());
  ASSERT_TRUE(WaitTrace(Line("Starting AlarmTestPipeIA server (")));
  test::PumpFor(1500ms);
  EXPECT_TRUE(server.received.empty());
  auto lines = Traces();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), Line("Connected to RunAs Server (")), 0);
  server.SendControl({0});  // not obeyed: the control channel was refused as well
  test::PumpFor(300ms);
  EXPECT_TRUE(agent->Running());
  agent->RequestQuit();
  EXPECT_EQ(WaitExitPumping(*agent), std::optional<int>(0));
}

TEST_F(AgentE2E, InvalidPerUserPipeNameEndsStartUpWithTheErrorReportAndCodeOne) {
  test::SetEnv("ZRV_PROBE_USER", std::string(48, 'n'));
  auto probe = StartAgent("agent_probe");
  test::SetEnv("ZRV_PROBE_USER", "");
#ifdef _WIN32
  // The report is a task-modal message box; the agent waits until its user dismisses it.
  ASSERT_TRUE(test::PumpUntil([&] { return test::HasWindow(probe->Id(), "Application Error"); }));
  EXPECT_TRUE(probe->Running());
  test::DismissWindow(probe->Id(), "Application Error");
#endif
  EXPECT_EQ(WaitExitPumping(*probe), std::optional<int>(1));
#ifndef _WIN32
  auto output = test::ReadLines(outputPath_);
  ASSERT_EQ(output.size(), 2u);
  EXPECT_EQ(
      output[0].rfind("Application Error: Exception EPipeException in module agent_probe at ", 0),
      0u)
      << output[0];
  EXPECT_EQ(output[1], "Invalid pipe name specified!.");
#endif
}

#ifndef _WIN32
// Standard output and error of a program into a pipe that is full already: its error report's
// write waits there until the test reads. Keeps the pipe's FIFO name and its reading end.
class TStuckOutput {
 public:
  TStuckOutput() : path_(test::TempPath("zrv_e2e_stuck_output")) {
    if (mkfifo(path_.c_str(), 0600) != 0) return;
    end_ = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);  // the reader: never blocks
    if (end_ < 0) return;
    fcntl(end_, F_SETPIPE_SZ, 4096);
    const char block[512] = {};
    while (write(end_, block, sizeof block) > 0) {
    }
    while (write(end_, block, 1) > 0) {
    }
  }
  ~TStuckOutput() {
    if (end_ >= 0) close(end_);
    test::RemoveFile(path_);
  }
  bool Ready() const { return end_ >= 0; }
  const std::string& Path() const { return path_; }
  // Takes what waits in the pipe, so a writer can go on.
  void Drain() {
    char buffer[4096];
    while (read(end_, buffer, sizeof buffer) > 0) {
    }
  }

 private:
  std::string path_;
  int end_ = -1;
};
#endif

// While the error report of a failed start-up is shown (Windows: a message box waiting for its
// user; Linux: the report's write to standard error, held here by a full pipe), DM still serves
// orders: the instance guard is still held, and a second agent started meanwhile ends at once.
TEST_F(AgentE2E, WhileTheErrorReportIsShownASecondAgentEndsAtOnce) {
  test::SetEnv("ZRV_PROBE_USER", std::string(48, 'n'));
#ifdef _WIN32
  auto probe = StartAgent("agent_probe");
  test::SetEnv("ZRV_PROBE_USER", "");
  ASSERT_TRUE(test::PumpUntil([&] { return test::HasWindow(probe->Id(), "Application Error"); }));
#else
  TStuckOutput output;
  ASSERT_TRUE(output.Ready());
  auto probe = std::make_unique<test::TTestProcess>(test::BinDir() + "agent_probe",
                                                    std::vector<std::string>{}, output.Path());
  test::SetEnv("ZRV_PROBE_USER", "");
  ASSERT_TRUE(WaitTrace(Line("Starting AlarmTestPipeIA server (")));
  test::PumpFor(300ms);  // the start-up error has been raised and its report is being written
#endif
  ASSERT_TRUE(probe->Running());
  const std::string secondOutput = test::TempPath("zrv_e2e_second_out");
  test::TTestProcess second(test::BinDir() + "ZRVAgent" + test::kExe, {}, secondOutput);
  EXPECT_EQ(WaitExitPumping(second), std::optional<int>(0));
  EXPECT_TRUE(WaitTrace(Line("We are the 2nd instance. Exiting. + (")));
  EXPECT_TRUE(probe->Running());
#ifdef _WIN32
  test::DismissWindow(probe->Id(), "Application Error");
  EXPECT_EQ(WaitExitPumping(*probe), std::optional<int>(1));
#else
  test::PumpUntil([&] {
    output.Drain();
    return !probe->Running();
  });
  EXPECT_EQ(WaitExitPumping(*probe), std::optional<int>(1));
#endif
  test::RemoveFile(secondOutput);
}

#ifndef _WIN32
// Traces on standard error, whose reader has gone before the first line: writing it must not end
// the agent (SIGPIPE). It goes on, connects, and stops with 0 on a quit.
TEST_F(AgentE2E, TracesToAStandardErrorWithoutReaderDoNotEndTheAgent) {
  TFakeRunAsServer server;
  test::SetEnv("ZRV_TRACE", "-");
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  close(ends[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
  std::string program = test::BinDir() + "ZRVAgent";
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  const int started = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  ASSERT_EQ(started, 0);
  // Connected: the start-up lines have been written by now.
  EXPECT_TRUE(test::PumpUntil([&] { return server.BothConnected(); }));
  kill(pid, SIGTERM);
  int status = 0;
  EXPECT_TRUE(test::PumpUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
  EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
}  // namespace zrv
