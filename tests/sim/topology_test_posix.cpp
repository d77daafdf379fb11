// Linux: the topology as deployed and two logon sessions of one user.
//  - The RunAs server simulator runs as root in a server directory of root's (0755), the real
//    agent as another account (setpriv) with a runtime directory of its own: one alarm reaches
//    the notifier, the exit order ends the agent with 0, and the simulator names the agent's
//    account as the system vouches for it.
//  - Two agents of one user in two sessions share the user's runtime directory: the second does
//    not take the first one's per-user pipe while the first lives, and serves it once the first
//    has gone.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/os/fd_posix.h"
#include "platform/os/places_posix.h"
#include "platform/os/socket_posix.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/attacker_posix.h"
#include "tests/support/env.h"
#include "tests/support/scratch_dir.h"
#include "tools/runas_sim/name_probe.h"

namespace zrv {
namespace {

namespace fs = std::filesystem;

// The pid of the process that serves the socket at `path` (its SO_PEERCRED); 0 when none does.
pid_t ServingPid(const std::string& path) {
  sockaddr_un address;
  const socklen_t length = os::PathAddress(path, address);
  const os::TFd s(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  ucred peer{};
  socklen_t size = sizeof peer;
  if (!s || connect(s.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      getsockopt(s.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    return 0;
  }
  return peer.pid;
}

// Whether every directory from `path` up to / lets other accounts pass (o+x).
bool OthersCanReach(const std::string& path) {
  for (fs::path dir = path; !dir.empty(); dir = dir.parent_path()) {
    struct stat info {};
    if (stat(dir.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) return false;
    if (dir == dir.root_path()) break;
  }
  return true;
}

std::string FindSetpriv() {
  for (const char* path : {"/usr/bin/setpriv", "/bin/setpriv"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

class TopologyTest : public test::AgentE2E {
 protected:
  std::unique_ptr<test::TTestProcess> StartSim(const std::vector<std::string>& args) {
    simOutput_ = std::make_unique<test::TScratchDir>(fs::perms{0755});
    return std::make_unique<test::TTestProcess>(test::BinDir() + "runas_sim", args,
                                                simOutput_->File("out"));
  }
  bool SimSaid(const std::string& line) const {
    const std::vector<std::string> lines = test::ReadLines(simOutput_->File("out"));
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::string SimOutput() const {
    return testing::PrintToString(test::ReadLines(simOutput_->File("out")));
  }

  std::unique_ptr<test::TScratchDir> simOutput_;
};

TEST_F(TopologyTest, ARootServerServesAnAgentOfAnotherAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the server runs as root, the agent as another";
  const std::string setpriv = FindSetpriv();
  if (setpriv.empty()) GTEST_SKIP() << "no setpriv, to start the agent as another account";
  const std::optional<test::TAccount> nobody = test::NobodyAccount();
  const uid_t uid = nobody ? nobody->uid : 65533;
  const gid_t gid = nobody ? nobody->gid : 65533;
  const std::string account = nobody ? "nobody" : "uid 65533";
  const std::string serverDir = os::ServerPipeDir();  // this process's own: root's, 0755
  if (!OthersCanReach(serverDir)) {
    GTEST_SKIP() << serverDir << " cannot be reached by other accounts (build tree not o+x)";
  }

  // The programs, where the account can run them; its runtime directory and logs.
  test::TScratchDir programs(fs::perms{0755});
  for (const char* program : {"ZRVAgent", "Kestrone.exe"}) {
    fs::copy_file(test::BinDir() + program, programs.File(program));
    chmod(programs.File(program).c_str(), 0755);
  }
  test::TScratchDir runtime(fs::perms{0700});
  test::TScratchDir logs(fs::perms{0700});
  for (const test::TScratchDir* dir : {&runtime, &logs}) {
    ASSERT_EQ(chown(dir->Path().c_str(), uid, gid), 0);
  }
  test::TScopedEnv serverAccount("ZRV_RUNAS_ACCOUNT", "root");
  test::TScopedEnv runtimeDir("XDG_RUNTIME_DIR", runtime.Path());
  test::TScopedEnv trace("ZRV_TRACE", logs.File("trace"));
  test::TScopedEnv notifierLog("KESTRONE_LOG", logs.File("notifier"));

  auto agent = std::make_unique<test::TTestProcess>(
      setpriv,
      std::vector<std::string>{"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                               "--clear-groups", programs.File("ZRVAgent")},
      logs.File("agent.out"));
  auto sim = StartSim({"--alarm", "Deployed", "--wait-ms", "20000"});
  EXPECT_EQ(WaitExitPumping(*sim), std::optional<int>(0)) << SimOutput();
  EXPECT_TRUE(SimSaid("agent connected: " + account)) << SimOutput();
  EXPECT_TRUE(SimSaid("agent account: " + account)) << SimOutput();
  EXPECT_TRUE(test::PumpUntil([&] {
    for (const std::string& line : test::ReadLines(logs.File("notifier"))) {
      if (line.starts_with("alarm \"Deployed\" for launcher ")) return true;
    }
    return false;
  })) << testing::PrintToString(test::ReadLines(logs.File("trace")));

  sim = StartSim({"--exit", "--wait-ms", "20000"});
  EXPECT_EQ(WaitExitPumping(*sim), std::optional<int>(0)) << SimOutput();
  EXPECT_TRUE(SimSaid("agent account: " + account)) << SimOutput();
  EXPECT_EQ(WaitExitPumping(*agent), std::optional<int>(0))
      << testing::PrintToString(test::ReadLines(logs.File("agent.out")));
}

TEST_F(TopologyTest, ASecondSessionsAgentServesThePerUserPipeOnlyOnceTheFirstHasGone) {
  test::TScratchDir runtime(fs::perms{0700});
  test::TScopedEnv runtimeDir("XDG_RUNTIME_DIR", runtime.Path());
  const std::string perUserPipe = runtime.File(AlarmTestPipeName(CurrentUserName()));
  test::TFakeRunAsServer server;

  test::SetEnv("XDG_SESSION_ID", test::UniqueName("zrv-first-session-"));
  auto first = StartAgent();
  const auto firstPid = static_cast<pid_t>(first->Id());
  ASSERT_TRUE(test::PumpUntil([&] { return ServingPid(perUserPipe) == firstPid; }));

  test::SetEnv("XDG_SESSION_ID", test::UniqueName("zrv-second-session-"));
  auto second = StartAgent();
  const auto secondPid = static_cast<pid_t>(second->Id());
  // Another session: not a second instance. It connects to the server and keeps trying the pipe.
  ASSERT_TRUE(test::PumpUntil([&] { return server.RunAsClients() == 2; }));
  test::PumpFor(std::chrono::milliseconds(500));  // several of its tries, 100 ms apart
  EXPECT_TRUE(second->Running());
  EXPECT_EQ(ServingPid(perUserPipe), firstPid);

  ASSERT_TRUE(first->RequestQuit());
  EXPECT_EQ(WaitExitPumping(*first), std::optional<int>(0));
  EXPECT_TRUE(test::PumpUntil([&] { return ServingPid(perUserPipe) == secondPid; }));
  ASSERT_TRUE(second->RequestQuit());
  EXPECT_EQ(WaitExitPumping(*second), std::optional<int>(0));
  EXPECT_FALSE(fs::exists(fs::symlink_status(perUserPipe))) << "removed by the agent that served";
}

// A server that serves the socket file without taking its lock (another program than ours) holds
// the name as much as one that takes it; a file left behind by a server that has gone does not.
TEST(SimNameProbe, AListeningSocketWithoutTheLockIsTakenAFileLeftBehindIsNot) {
  const std::string name = test::UniqueName("zrv-sim-nolock-");
  const std::string path = os::ServerPipePath(name);
  sockaddr_un address;
  const socklen_t length = os::PathAddress(path, address);
  os::TFd server(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  ASSERT_EQ(bind(server.Get(), reinterpret_cast<const sockaddr*>(&address), length), 0);
  EXPECT_EQ(runas_sim::ProbePipeName(name), runas_sim::TNameState::Free) << "bound, not listening";
  ASSERT_EQ(listen(server.Get(), 4), 0);
  EXPECT_EQ(runas_sim::ProbePipeName(name), runas_sim::TNameState::Taken);
  server.Reset();
  EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
  EXPECT_EQ(runas_sim::ProbePipeName(name), runas_sim::TNameState::Free);
  fs::remove(path);
}

}  // namespace
}  // namespace zrv
