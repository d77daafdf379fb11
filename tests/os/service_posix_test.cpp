// The agent as a Linux user service: a fake service manager (a datagram socket of this test whose
// address is handed over in NOTIFY_SOCKET, as systemd does for Type=notify) receives what the
// hooks and the real ZRVAgent report.
#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "orders/records.h"
#include "platform/os/fd_posix.h"
#include "platform/os/places_posix.h"
#include "platform/os/service.h"
#include "platform/os/socket_posix.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/attacker_posix.h"
#include "tests/support/scratch_dir.h"

namespace zrv {
namespace {

using namespace std::chrono_literals;

// The manager's end of the notify protocol: an abstract datagram socket; every datagram is kept.
class TFakeServiceManager {
 public:
  TFakeServiceManager() : name_(test::UniqueName("zrv-sim-notify-")) {
    socket_ = os::TFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address;
    const socklen_t length = os::AbstractAddress(name_, address);
    bound_ =
        socket_ && bind(socket_.Get(), reinterpret_cast<const sockaddr*>(&address), length) == 0;
  }
  bool Bound() const { return bound_; }
  // The NOTIFY_SOCKET form of the address.
  std::string Address() const { return "@" + name_; }

  // Every datagram received so far, oldest first.
  const std::vector<std::string>& Received() {
    for (;;) {
      char buffer[4096];
      ssize_t got = recv(socket_.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (got < 0) break;
      received_.emplace_back(buffer, static_cast<std::size_t>(got));
    }
    return received_;
  }
  int Count(const std::string& datagram) {
    const auto& all = Received();
    return static_cast<int>(std::count(all.begin(), all.end(), datagram));
  }
  // Waits (pumping the main thread) until `datagram` has arrived.
  bool WaitFor(const std::string& datagram) {
    return test::PumpUntil([&] { return Count(datagram) > 0; });
  }

 private:
  std::string name_;
  os::TFd socket_;
  bool bound_ = false;
  std::vector<std::string> received_;
};

// Each agent has a private runtime directory (the user's pipe is served there: "serving").
class ServiceTest : public test::AgentE2E {
 protected:
  void SetUp() override {
    test::AgentE2E::SetUp();
    test::SetEnv("XDG_RUNTIME_DIR", runtime_.Path());
  }
  void TearDown() override {
    test::SetEnv("NOTIFY_SOCKET", "");
    test::SetEnv("XDG_RUNTIME_DIR", "");
    test::AgentE2E::TearDown();
  }
  // The status line with both channels down for want of a server and the pipe in `pipeState`.
  static std::string NoServer(const std::string& pipeState) {
    return "STATUS=RunAs: disconnected (no server), AgentControl: disconnected (no server), "
           "AlarmTestPipeIA: " +
           pipeState + ", launchers: 0";
  }
  TFakeServiceManager manager_;
  test::TScratchDir runtime_{std::filesystem::perms::owner_all};
};

TEST_F(ServiceTest, HooksSendTheirLinesOnlyUnderAManager) {
  ASSERT_TRUE(manager_.Bound());
  os::ServiceReady();  // NOTIFY_SOCKET unset: nothing goes anywhere
  test::SetEnv("NOTIFY_SOCKET", manager_.Address());
  os::ServiceStatus("RunAs: connected\nsecond line");
  os::ServiceStopping();
  os::ServiceReady();
  ASSERT_TRUE(manager_.WaitFor("READY=1"));
  EXPECT_EQ(manager_.Received(),
            (std::vector<std::string>{"STATUS=RunAs: connected", "STOPPING=1", "READY=1"}));
  EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), manager_.Address());  // kept for later calls
}

TEST_F(ServiceTest, AgentReportsReadyStatusOnEveryChangeAndStopping) {
  ASSERT_TRUE(manager_.Bound());
  test::SetEnv("NOTIFY_SOCKET", manager_.Address());
  auto agent = StartAgent();
  const std::string none =
      "STATUS=RunAs: disconnected (no server), AgentControl: disconnected (no server), "
      "AlarmTestPipeIA: serving, launchers: 0";
  const std::string both =
      "STATUS=RunAs: connected, AgentControl: connected, AlarmTestPipeIA: serving, launchers: 0";
  ASSERT_TRUE(manager_.WaitFor(none));
  EXPECT_EQ(manager_.Received().front(), "READY=1");

  auto server = std::make_unique<test::TFakeRunAsServer>();
  ASSERT_TRUE(manager_.WaitFor(both));
  // The agent's end is up; an order broadcast before the server holds its end would go nowhere.
  ASSERT_TRUE(
      test::PumpUntil([&] { return !server->received.empty() && server->BothConnected(); }));
  // One notifier: the count of running launchers goes up and back down.
  server->SendOrder(EncodeAlarmOrder("Morning", "", {}));
  ASSERT_TRUE(manager_.WaitFor(
      "STATUS=RunAs: connected, AgentControl: connected, AlarmTestPipeIA: serving, launchers: 1"));
  ASSERT_TRUE(WaitNotifierLine("alarm \"Morning\""));
  EXPECT_TRUE(test::PumpUntil([&] { return manager_.Count(both) == 2; }));

  server.reset();  // both channels drop
  EXPECT_TRUE(test::PumpUntil([&] { return manager_.Count(none) == 2; }));
  const std::size_t beforeQuiet = manager_.Received().size();
  test::PumpFor(300ms);
  EXPECT_EQ(manager_.Received().size(), beforeQuiet);  // nothing changed, nothing sent

  agent->RequestQuit();
  EXPECT_EQ(WaitExitPumping(*agent), std::optional<int>(0));
  EXPECT_EQ(manager_.Received().back(), "STOPPING=1");
  // The notifier reported readiness to its own launch's socket, never to the manager's.
  EXPECT_EQ(manager_.Count("READY=1"), 1);
}

// A notifier that cannot be started at all: the launcher keeps retrying (no trace line says why)
// and the status line gives the reason while it does; once the launcher is gone, so is the reason.
TEST_F(ServiceTest, StatusSaysWhyTheNotifierCannotStart) {
  ASSERT_TRUE(manager_.Bound());
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(test::TempPath("zrv_sim_alone"));
  fs::create_directories(dir);
  fs::copy_file(test::BinDir() + "ZRVAgent", dir / "ZRVAgent");
  test::SetEnv("NOTIFY_SOCKET", manager_.Address());
  test::TFakeRunAsServer server;
  auto agent = StartAgentAt((dir / "ZRVAgent").string());
  ASSERT_TRUE(test::PumpUntil([&] { return server.BothConnected(); }));
  server.SendOrder(EncodeAlarmOrder("Nobody", "", {}));
  ASSERT_TRUE(manager_.WaitFor(
      "STATUS=RunAs: connected, AgentControl: connected, AlarmTestPipeIA: serving, launchers: 1, "
      "notifier cannot start: "
      "Kestrone.exe: No such file or directory"));

  // Not executable: the reason changes with it.
  // (Root too may only run a file that has an execute bit.)
  fs::copy_file(test::BinDir() + "Kestrone.exe", dir / "staged");
  fs::permissions(dir / "staged", fs::perms::owner_read | fs::perms::owner_write);
  fs::rename(dir / "staged", dir / "Kestrone.exe");
  ASSERT_TRUE(manager_.WaitFor(
      "STATUS=RunAs: connected, AgentControl: connected, AlarmTestPipeIA: serving, launchers: 1, "
      "notifier cannot start: "
      "Kestrone.exe: Permission denied"));
  for (const std::string& line : Traces()) EXPECT_EQ(line.find("cannot start"), std::string::npos);

  agent->RequestQuit();
  EXPECT_EQ(WaitExitPumping(*agent), std::optional<int>(0));
  EXPECT_EQ(CountTracePrefix("Waiting for kestrone.exe"), 0);
  fs::remove_all(dir);
}

// Both channels refused by the agent, as the status line shows them.
std::string RefusedStatus(const std::string& server, const std::string& expected) {
  const std::string why = "refused (server runs as " + server + ", not " + expected + ")";
  return "STATUS=RunAs: " + why + ", AgentControl: " + why +
         ", AlarmTestPipeIA: serving, launchers: 0";
}

// A server of an account the agent does not trust is refused, and the status line names both
// accounts; traces stay as they are (no connect line).
TEST_F(ServiceTest, StatusNamesTheAccountOfARefusedServer) {
  ASSERT_TRUE(manager_.Bound());
  test::SetEnv("NOTIFY_SOCKET", manager_.Address());
  test::SetEnv("ZRV_RUNAS_ACCOUNT", "zrv-no-such-account");
  test::TFakeRunAsServer server;  // runs as we do
  auto agent = StartAgent();
  test::SetEnv("ZRV_RUNAS_ACCOUNT", CurrentUserName());
  EXPECT_TRUE(manager_.WaitFor(RefusedStatus(CurrentUserName(), "zrv-no-such-account")));
  EXPECT_EQ(CountTracePrefix("Connected to RunAs Server"), 0);
  agent->RequestQuit();
  EXPECT_EQ(WaitExitPumping(*agent), std::optional<int>(0));
}

// The same with a server that really runs as another account (`nobody`, a forked child that
// serves both pipes' sockets: bound in the server's directory while it is still root, listened on
// as nobody, which makes nobody their server); once it is gone, the channels are down for want
// of a server.
TEST_F(ServiceTest, StatusNamesAServerThatRunsAsAnotherAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a server as nobody";
  if (!test::NobodyAccount()) GTEST_SKIP() << "no account nobody";
  ASSERT_TRUE(manager_.Bound());
  sockaddr_un runAs;
  sockaddr_un control;
  const socklen_t runAsLength = os::PathAddress(os::ServerPipePath(kRunAsPipe), runAs);
  const socklen_t controlLength = os::PathAddress(os::ServerPipePath(kAgentControlPipe), control);
  int a = -1;  // the child's sockets
  int b = -1;
  test::TNobodyChild server(
      [&] {
        if (listen(a, 8) != 0 || listen(b, 8) != 0) return 92;
        for (;;) pause();  // connections wait in the backlog; ends when killed
      },
      [&] {
        a = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        b = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (bind(a, reinterpret_cast<const sockaddr*>(&runAs), runAsLength) != 0 ||
            bind(b, reinterpret_cast<const sockaddr*>(&control), controlLength) != 0) {
          _exit(91);
        }
      });
  ASSERT_TRUE(server.Started());
  test::SetEnv("NOTIFY_SOCKET", manager_.Address());
  auto agent = StartAgent();
  EXPECT_TRUE(manager_.WaitFor(RefusedStatus("nobody", CurrentUserName())));
  server.Kill();
  EXPECT_TRUE(manager_.WaitFor(
      "STATUS=RunAs: disconnected (no server), AgentControl: disconnected (no server), "
      "AlarmTestPipeIA: serving, launchers: 0"));
  EXPECT_EQ(CountTracePrefix("Connected to RunAs Server"), 0);
  agent->RequestQuit();
  EXPECT_EQ(WaitExitPumping(*agent), std::optional<int>(0));
}

// The per-user pipe's state reaches the status line: held by another process (a second session's
// agent of the same account, which serves the same runtime directory) and which account's, and
// once that one is gone, served.
TEST_F(ServiceTest, StatusSaysWhoHoldsThePerUserPipe) {
  ASSERT_TRUE(manager_.Bound());
  auto first = StartAgent();  // another session's agent, without a manager
  const std::string path = runtime_.File(AlarmTestPipeName(CurrentUserName()));
  ASSERT_TRUE(test::PumpUntil([&] { return std::filesystem::exists(path); }));
  test::SetEnv("XDG_SESSION_ID", test::UniqueName("zrv-e2e-other-"));
  test::SetEnv("NOTIFY_SOCKET", manager_.Address());
  auto second = StartAgent();
  EXPECT_TRUE(manager_.WaitFor(NoServer(
      "held by another (" + path + " is served by another process of " + CurrentUserName() + ")")));
  first->RequestQuit();
  EXPECT_EQ(WaitExitPumping(*first), std::optional<int>(0));
  EXPECT_TRUE(manager_.WaitFor(NoServer("serving")));
  second->RequestQuit();
  EXPECT_EQ(WaitExitPumping(*second), std::optional<int>(0));
}

// A pipe that cannot be served at all says why (a directory where its lock file goes), not every
// 100 ms in silence.
TEST_F(ServiceTest, StatusSaysWhyThePerUserPipeCannotBeServed) {
  ASSERT_TRUE(manager_.Bound());
  const std::string lock = runtime_.File(AlarmTestPipeName(CurrentUserName()) + ".lock");
  std::filesystem::create_directory(lock);
  test::SetEnv("NOTIFY_SOCKET", manager_.Address());
  auto agent = StartAgent();
  EXPECT_TRUE(manager_.WaitFor(NoServer("cannot be served (" + lock + ": Is a directory)")));
  std::filesystem::remove(lock);
  EXPECT_TRUE(manager_.WaitFor(NoServer("serving")));
  agent->RequestQuit();
  EXPECT_EQ(WaitExitPumping(*agent), std::optional<int>(0));
}

// A runtime directory whose socket paths do not fit an address: the pipe is served from the
// user's own short directory, the status line says where and why, and the alarm gets through.
TEST_F(ServiceTest, ALongRuntimeDirectoryPathIsServedFromTheUsersOwnDirectoryAndSaid) {
  ASSERT_TRUE(manager_.Bound());
  const std::string pipe = AlarmTestPipeName(CurrentUserName());
  std::string deep = runtime_.Path();
  while (deep.size() + 1 + pipe.size() <= sizeof(sockaddr_un::sun_path) - 1)
    deep += "/dddddddddddddddd";
  std::filesystem::create_directories(deep);
  std::filesystem::permissions(deep, std::filesystem::perms::owner_all);
  test::SetEnv("XDG_RUNTIME_DIR", deep);
  test::SetEnv("NOTIFY_SOCKET", manager_.Address());
  test::TFakeRunAsServer server;
  auto agent = StartAgent();
  const std::string own = "/tmp/ZRVAgent-" + std::to_string(geteuid());
  const std::string state = "serving at " + own + "/" + pipe + " (XDG_RUNTIME_DIR=" + deep +
                            ": a socket path there is longer than 107 bytes)";
  EXPECT_TRUE(
      manager_.WaitFor("STATUS=RunAs: connected, AgentControl: connected, "
                       "AlarmTestPipeIA: " +
                       state + ", launchers: 0"));
  ASSERT_TRUE(test::PumpUntil([&] { return server.BothConnected(); }));
  server.SendOrder(EncodeAlarmOrder("Deep", "", {}));
  EXPECT_TRUE(WaitNotifierLine("alarm \"Deep\""));
  agent->RequestQuit();
  EXPECT_EQ(WaitExitPumping(*agent), std::optional<int>(0));
}

// Under a manager that waits for READY=1 (systemd's Type=notify), a second agent of the session
// ends the way a clean start-and-exit does: READY=1 with its reason, then exit code 0. An exit
// before READY=1 would count as a failed start, which Restart=on-failure starts again.
TEST_F(ServiceTest, ASecondAgentReportsReadyBeforeItLeaves) {
  ASSERT_TRUE(manager_.Bound());
  auto first = StartAgent();
  ASSERT_TRUE(WaitTrace(Line("Starting AlarmTestPipeIA server (")));
  test::SetEnv("NOTIFY_SOCKET", manager_.Address());
  auto second = StartAgent();
  EXPECT_EQ(WaitExitPumping(*second), std::optional<int>(0));
  EXPECT_EQ(manager_.Received(),
            (std::vector<std::string>{"READY=1\nSTATUS=another agent serves this session"}));
  EXPECT_TRUE(first->Running());
  first->RequestQuit();
  EXPECT_EQ(WaitExitPumping(*first), std::optional<int>(0));
}

}  // namespace
}  // namespace zrv
