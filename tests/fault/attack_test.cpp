// Attacks on a user's agent by another local account (Linux, run as root with the attacker forked
// as "nobody"; skipped otherwise), one row per attack, and a flood from one connection of the
// user's own account. Whatever the attacker does, the agent still delivers an alarm to its
// notifier and still ends within a few seconds when told to quit.
//
// The agent uses no abstract socket name: its per-user pipe and readiness sockets are path sockets
// in a directory of the user's own. The attacker still takes the abstract names the agent once
// used, and every name it uses now, first.
//
// The whole test program moves into a network namespace of its own first (as `unshare -n` would),
// so the abstract socket names and the loopback port bound here are nobody else's (the RunAs
// server's pipes are path sockets in this process's own ZRV_RUNAS_DIR).
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#ifdef __linux__
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/os/places_posix.h"
#include "platform/os/socket_posix.h"
#include "tests/support/attacker_posix.h"
#include "tests/support/lingering_socket_posix.h"
#endif

#include "tests/fault/fault_fixture.h"
#include "tests/support/env.h"

namespace zrv {
namespace {

#ifdef __linux__

using namespace std::chrono_literals;
using test::FaultTest;
using test::TFakeRunAsServer;
using test::TScratchDir;

constexpr auto kQuitLimit = 5s;  // "within a few seconds"

// ---- The attacker's side: system calls only (it runs in a child forked from a threaded process).

// The attacker's loopback listener that keeps its lingering socket lingering. Closed first when
// the attacker ends, so that its own last close of that socket does not linger too.
int gLingerPeer = -1;

// Lets go of the attacker's own reference to its lingering socket once it has passed it on. The
// target may have closed its copy already, so the close that follows may be the last one: it is
// made by a throwaway child, after ours, and waits there until the attacker's listener goes.
void LetGo(int lingering) {
  int turn[2];
  if (pipe(turn) != 0) return;
  if (fork() == 0) {
    close(gLingerPeer);  // not the last: the attacker keeps its own until it ends
    char byte;
    if (read(turn[0], &byte, 1) == 1) close(lingering);
    _exit(0);
  }
  close(lingering);
  if (write(turn[1], "x", 1) != 1) return;
}

// The most descriptors one message carries (the kernel's SCM_MAX_FD).
constexpr int kMaxPassed = 253;

// Sends one byte with `copies` (1 to kMaxPassed) copies of descriptor `fd` attached, with the
// send flags `flags` besides MSG_NOSIGNAL. 0 when the kernel took it, else the errno.
int SendCopies(int socket, const sockaddr* to, socklen_t toLength, int fd, int copies, int flags) {
  int fds[kMaxPassed];
  for (int i = 0; i < copies; ++i) fds[i] = fd;
  return test::SendWithDescriptors(socket, to, toLength, "x", fds, static_cast<std::size_t>(copies),
                                   flags);
}

// Sends one byte with descriptor `fd` attached. 0 when the kernel took it, else the errno.
int SendDescriptor(int socket, const sockaddr* to, socklen_t toLength, int fd) {
  return SendCopies(socket, to, toLength, fd, 1, 0);
}

// Binds the abstract name and listens on it, as the agent's guard once did (or, with `type`
// SOCK_SEQPACKET, as a pipe at an abstract name is served). -1 on failure.
int SquatAbstractName(const std::string& name, int type = SOCK_STREAM) {
  const int s = socket(AF_UNIX, type, 0);
  sockaddr_un address;
  const socklen_t length = os::AbstractAddress(name, address);
  if (bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(s, 4) != 0) return -1;
  return s;
}

// Every unix socket address this network namespace lists (paths, and "@name" for abstract ones).
std::vector<std::string> ListedSocketAddresses() {
  std::vector<std::string> addresses;
  std::ifstream in("/proc/net/unix");
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 7 && fields >> field; ++i) {
    }
    std::string path;
    if (fields >> path) addresses.push_back(path);
  }
  return addresses;
}

// For `ms`: sends a datagram carrying lingering socket `fd` to every unix socket that shows up,
// as an attacker hunting for a launch's readiness socket would. Returns how many took it.
int SprayDescriptors(int fd, int ms) {
  const int s = socket(AF_UNIX, SOCK_DGRAM, 0);
  std::set<std::string> tried;
  int taken = 0;
  for (int elapsed = 0; elapsed < ms; elapsed += 20) {
    for (const std::string& listed : ListedSocketAddresses()) {
      if (!tried.insert(listed).second) continue;
      sockaddr_un address;
      const socklen_t length = os::NotifySocketAddress(listed, address);
      if (length == 0) continue;
      if (SendDescriptor(s, reinterpret_cast<sockaddr*>(&address), length, fd) == 0) ++taken;
    }
    usleep(20000);
  }
  return taken;
}

// Sends one byte with kMaxPassed copies of descriptor `fd` attached, without waiting. 0 when the
// kernel took it, else the errno.
int SendManyCopies(int socket, const sockaddr* to, socklen_t toLength, int fd) {
  return SendCopies(socket, to, toLength, fd, kMaxPassed, MSG_DONTWAIT);
}

// Lets go of lingering socket `fd` in a way that leaves the target holding its last copies: a
// throwaway child, after the attacker has closed its own copy, runs `pass` (which queues copies
// on the target) and closes the child's copy at once, before the target is likely to have read
// them. Whoever drops the last copy then waits in that close. Result: what `pass` returned.
int PassLastCopies(int fd, const std::function<int()>& pass) {
  int turn[2];
  int result[2];
  if (pipe(turn) != 0 || pipe(result) != 0) return -1;
  if (fork() == 0) {
    close(gLingerPeer);  // not the last: the attacker keeps its own until it ends
    char byte;
    if (read(turn[0], &byte, 1) != 1) _exit(1);
    const char passed = static_cast<char>(pass());
    if (write(result[1], &passed, 1) != 1) _exit(1);
    close(fd);  // may be the last after all (the target was quicker): then this child waits
    _exit(0);
  }
  close(fd);
  char passed = -1;
  if (write(turn[1], "x", 1) != 1 || read(result[0], &passed, 1) != 1) return -1;
  return passed;
}

// The first datagram socket listed by the system, as NOTIFY_SOCKET would name it; waits up to
// `ms` for one. Empty when none shows up.
std::string FirstDatagramSocket(int ms) {
  const int s = socket(AF_UNIX, SOCK_DGRAM, 0);
  for (int elapsed = 0; elapsed < ms; elapsed += 20) {
    for (const std::string& listed : ListedSocketAddresses()) {
      sockaddr_un address;
      const socklen_t length = os::NotifySocketAddress(listed, address);
      if (length == 0) continue;
      if (sendto(s, "", 0, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address), length) == 0) {
        close(s);
        return listed;
      }
    }
    usleep(20000);
  }
  close(s);
  return "";
}

// For `ms`: floods datagram socket `listed` with empty datagrams, as fast as its queue takes them.
void FloodDatagrams(const std::string& listed, int ms) {
  const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_un address;
  const socklen_t length = os::NotifySocketAddress(listed, address);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (sendto(s, "", 0, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      usleep(100);
    }
  }
  close(s);
}

// ---- The test's side.

// A child process running as "nobody" that mounts one attack, reports once it is in place and
// keeps what it built (sockets, names) alive until Stop. Exit code: what the attack returned.
class TNobodyAttacker {
 public:
  using TAttack = std::function<int()>;

  explicit TNobodyAttacker(const TAttack& attack) {
    int ready[2];
    int stop[2];
    if (pipe(ready) != 0 || pipe(stop) != 0) return;
    child_ = std::make_unique<test::TNobodyChild>(
        [&] {
          const int result = attack();
          const char done = static_cast<char>(result);
          if (write(ready[1], &done, 1) != 1) _exit(101);
          char byte;
          while (read(stop[0], &byte, 1) > 0) {  // until the test closes its end
          }
          if (gLingerPeer >= 0) close(gLingerPeer);
          return result;
        },
        [&] {
          close(ready[0]);
          close(stop[1]);
        });
    close(ready[1]);
    close(stop[0]);
    ready_ = ready[0];
    stop_ = stop[1];
  }
  ~TNobodyAttacker() { Stop(); }
  TNobodyAttacker(const TNobodyAttacker&) = delete;
  TNobodyAttacker& operator=(const TNobodyAttacker&) = delete;

  // Waits until the attack is in place, serving this process's pipes meanwhile; its result, or
  // nullopt when it never got there.
  std::optional<int> WaitInPlace() {
    if (ready_ < 0) return std::nullopt;
    pollfd readable{ready_, POLLIN, 0};
    if (!test::PumpUntil([&] { return poll(&readable, 1, 0) > 0; })) return std::nullopt;
    unsigned char result;
    if (read(ready_, &result, 1) != 1) return std::nullopt;
    return result;
  }

  // Ends the attacker at once (one that never got in place).
  void Kill() {
    if (child_) child_->Kill();
    child_.reset();
    Stop();
  }

  // Ends the attacker: told first, killed if it has not ended within the test wait limit.
  void Stop() {
    if (stop_ >= 0) close(stop_);
    if (ready_ >= 0) close(ready_);
    stop_ = ready_ = -1;
    if (!child_) return;
    if (!child_->WaitExit()) child_->Kill();
    child_.reset();
  }

 private:
  std::unique_ptr<test::TNobodyChild> child_;
  int ready_ = -1;
  int stop_ = -1;
};

// Moves this process into a network namespace of its own with its loopback up. Once per run.
bool EnterPrivateNetwork() {
  static const bool entered = [] {
    if (unshare(CLONE_NEWNET) != 0) return false;
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = ioctl(s, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &request) == 0);
    close(s);
    return up;
  }();
  return entered;
}

enum class TWhen {
  BeforeAgent,     // the attacker is in place before the agent starts
  AfterConnected,  // once the agent serves its pipes
  AfterOrder,      // while the alarm's notifier is being started
};

struct TAttackCase {
  const char* name;
  bool runtimeDir;  // the agent has a private $XDG_RUNTIME_DIR
  TWhen when;
  // The attack, run as nobody; `shared` is a directory anybody may write to. Its result is
  // checked against `expected` (nullopt: not checked).
  std::function<int(const std::string& session, const std::string& shared)> attack;
  std::optional<int> expected;
  // The agent runs as on a kernel without SO_PASSRIGHTS (Debian 12's 6.1): its setsockopt of that
  // option fails with ENOPROTOOPT (the shim zrv_old_kernel_shim preloaded); its descriptor count
  // is watched too.
  bool oldKernel = false;
  // $XDG_RUNTIME_DIR names a directory the attacker controls (`shared`), not the user's.
  bool foreignRuntimeDir = false;
};

std::ostream& operator<<(std::ostream& out, const TAttackCase& c) { return out << c.name; }

const std::string kFifoName = "trace.fifo";

std::vector<TAttackCase> AttackCases() {
  const auto squat = [](const std::string& session, const std::string&) {
    return SquatAbstractName("ZRVAgent/" + session) >= 0 ? 0 : 1;
  };
  // Looked up by the test, not the attacker: where the agent serves without a runtime directory.
  const std::string ownPipePath = os::UserOwnDir(true) + "/" + AlarmTestPipeName(CurrentUserName());
  const auto perUserPipe = [ownPipePath](const std::string&, const std::string&) {
    const int lingering = test::LingeringSocket(gLingerPeer);
    if (lingering < 0) return 1;
    sockaddr_un address;
    const socklen_t length = os::PathAddress(ownPipePath, address);
    // Each try races the agent's refusal (a message sent after it lands nowhere): a few tries.
    int taken = 0;
    for (int i = 0; i < 20; ++i) {
      const int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
      if (connect(s, reinterpret_cast<sockaddr*>(&address), length) != 0) return 2;
      taken += SendDescriptor(s, nullptr, 0, lingering) == 0 ? 1 : 0;
      close(s);
    }
    // Taken, the queued messages hold the last reference once the attacker lets go of its own;
    // refused, the attacker keeps it until it ends (after its listener: its close must not linger).
    if (taken == 0) return 0;
    LetGo(lingering);
    return 3;
  };
  // Every abstract name the agent once served or held, taken before it starts.
  const auto squatAll = [user = CurrentUserName()](const std::string& session, const std::string&) {
    int failed = SquatAbstractName("ZRVAgent/" + session) < 0 ? 1 : 0;
    for (const std::string& pipe :
         {AlarmTestPipeName(user), std::string(kRunAsPipe), std::string(kAgentControlPipe)}) {
      failed += SquatAbstractName(pipe, SOCK_SEQPACKET) < 0 ? 1 : 0;
    }
    return failed;
  };
  // Tries the per-user pipe where the user's own clients find it (in the runtime directory, in
  // the user's own directory) and at its old abstract name. 0 when none lets this account connect.
  const auto reachPerUserPipe = [name = AlarmTestPipeName(CurrentUserName()), ownPipePath](
                                    const std::string&, const std::string&) {
    int reached = 0;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    for (const std::string& path : {std::string(runtime != nullptr ? runtime : "") + "/" + name,
                                    ownPipePath, std::string()}) {
      sockaddr_un address;
      const socklen_t length =
          path.empty() ? os::AbstractAddress(name, address) : os::PathAddress(path, address);
      const int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
      reached += connect(s, reinterpret_cast<sockaddr*>(&address), length) == 0 ? 1 : 0;
      close(s);
    }
    return reached;
  };
  const auto readiness = [](const std::string&, const std::string&) {
    const int lingering = test::LingeringSocket(gLingerPeer);
    if (lingering < 0) return 100;
    const int taken = SprayDescriptors(lingering, 2000);
    if (taken > 0) LetGo(lingering);
    return std::min(taken, 99);
  };
  // Every name the agent uses in the user's directory (`dir`: the runtime directory, or the user's
  // own under /tmp), taken first: the pipe's socket and lock, the guard's lock, a launch's
  // directory. How many the attacker could make (0: the directory lets nobody else in).
  const auto takeNamesIn = [user = CurrentUserName()](const std::string& dir,
                                                      const std::string& session) {
    const std::string pipe = dir + "/" + AlarmTestPipeName(user);
    int made = 0;
    sockaddr_un address;
    const socklen_t length = os::PathAddress(pipe, address);
    const int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (bind(s, reinterpret_cast<sockaddr*>(&address), length) == 0) ++made;
    for (const std::string& file : {pipe + ".lock", dir + "/ZRVAgent-" + session + ".lock"}) {
      const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
      if (fd >= 0) ++made;
    }
    if (mkdir((dir + "/ZRVAgent-launch-000000").c_str(), 0777) == 0) ++made;
    return made;
  };
  const auto takeNamesInRuntimeDir = [takeNamesIn](const std::string& session, const std::string&) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return takeNamesIn(runtime != nullptr ? runtime : "/nonexistent", session);
  };
  const auto takeNamesInOwnDir = [takeNamesIn, ownDir = os::UserOwnDir(true)](
                                     const std::string& session, const std::string&) {
    return takeNamesIn(ownDir, session);
  };
  // The per-user pipe's name taken at the abstract address that the agent once served.
  const auto squatAbstractPipe = [name = AlarmTestPipeName(CurrentUserName())](const std::string&,
                                                                               const std::string&) {
    return SquatAbstractName(name, SOCK_SEQPACKET) >= 0 ? 0 : 1;
  };
  // A socket of the attacker's planted under the pipe's name in the directory that
  // $XDG_RUNTIME_DIR names (one the attacker controls): it serves whoever connects.
  const auto plantInRuntimeDir = [name = AlarmTestPipeName(CurrentUserName())](
                                     const std::string&, const std::string& shared) {
    sockaddr_un address;
    const socklen_t length = os::PathAddress(shared + "/" + name, address);
    const int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(s, 8) != 0) return 1;
    chmod((shared + "/" + name).c_str(), 0777);
    return 0;
  };
  const auto fifo = [](const std::string&, const std::string& shared) {
    return mkfifo((shared + "/" + kFifoName).c_str(), 0666) == 0 ? 0 : 1;
  };
  // Old kernel: the last copies of a lingering socket passed in a full message, then a flood of
  // datagrams, to the first readiness socket the attacker can reach. Result 3: the kernel took
  // the copies; 2: no socket of the agent's could be reached at all.
  const auto oldReadiness = [](const std::string&, const std::string&) {
    const int lingering = test::LingeringSocket(gLingerPeer);
    if (lingering < 0) return 1;
    const std::string listed = FirstDatagramSocket(2000);
    if (listed.empty()) return 2;
    const int passed = PassLastCopies(lingering, [&] {
      sockaddr_un address;
      const socklen_t length = os::NotifySocketAddress(listed, address);
      const int s = socket(AF_UNIX, SOCK_DGRAM, 0);
      return SendManyCopies(s, reinterpret_cast<sockaddr*>(&address), length, lingering) == 0;
    });
    FloodDatagrams(listed, 2000);
    return passed == 1 ? 3 : 0;
  };
  return {
      // Old kernel: nothing another account could reach is left (result 2: no datagram socket
      // of the agent's shows up to the attacker).
      {"OldKernelLingeringThenAFloodToAnyReachableReadinessSocket", false, TWhen::AfterOrder,
       oldReadiness, 2, true},
      {"GuardNameSquattedWithRuntimeDir", true, TWhen::BeforeAgent, squat, 0},
      {"GuardNameSquattedWithoutRuntimeDir", false, TWhen::BeforeAgent, squat, 0},
      // The per-user pipe's old abstract name taken before the agent starts: it serves anyway.
      {"PerUserPipeAbstractNameSquattedWithRuntimeDir", true, TWhen::BeforeAgent, squatAbstractPipe,
       0},
      {"PerUserPipeAbstractNameSquattedWithoutRuntimeDir", false, TWhen::BeforeAgent,
       squatAbstractPipe, 0},
      // Every name the agent uses in its directory, taken first: none can be (result 0).
      {"EveryNameTakenFirstInTheRuntimeDir", true, TWhen::BeforeAgent, takeNamesInRuntimeDir, 0},
      {"EveryNameTakenFirstInTheUsersOwnDir", false, TWhen::BeforeAgent, takeNamesInOwnDir, 0},
      // A socket planted where a foreign $XDG_RUNTIME_DIR points: the agent serves elsewhere and
      // its notifier still reaches it.
      {"SocketPlantedInAForeignRuntimeDir", false, TWhen::BeforeAgent, plantInRuntimeDir, 0, false,
       true},
      // Without a runtime directory the per-user pipe is out of reach too (result 2: no connect).
      {"LingeringDescriptorToThePerUserPipe", false, TWhen::AfterConnected, perUserPipe, 2},
      {"LingeringDescriptorToTheReadinessSocket", true, TWhen::AfterOrder, readiness, 0},
      {"LingeringDescriptorToTheReadinessSocketWithoutRuntimeDir", false, TWhen::AfterOrder,
       readiness, 0},
      {"FifoAsTracePath", true, TWhen::BeforeAgent, fifo, 0},
      {"EveryOldAbstractNameSquattedWithRuntimeDir", true, TWhen::BeforeAgent, squatAll, 0},
      {"EveryOldAbstractNameSquattedWithoutRuntimeDir", false, TWhen::BeforeAgent, squatAll, 0},
      {"PerUserPipeOutOfReachWithRuntimeDir", true, TWhen::AfterConnected, reachPerUserPipe, 0},
      {"PerUserPipeOutOfReachWithoutRuntimeDir", false, TWhen::AfterConnected, reachPerUserPipe, 0},
  };
}

// Samples the descriptor count of process `pid` every 2 ms on a thread of its own, from creation
// until Stop, keeping the highest seen.
class TDescriptorWatch {
 public:
  explicit TDescriptorWatch(unsigned long pid)
      : pid_(pid), baseline_(test::DescriptorCount(pid).value_or(0)), peak_(baseline_) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        const int count = test::DescriptorCount(pid_).value_or(0);
        if (count > peak_.load()) peak_.store(count);
        usleep(2000);
      }
    });
  }
  ~TDescriptorWatch() { Stop(); }
  TDescriptorWatch(const TDescriptorWatch&) = delete;
  TDescriptorWatch& operator=(const TDescriptorWatch&) = delete;
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  int Baseline() const { return baseline_; }
  int Peak() const { return peak_.load(); }
  int Now() const { return test::DescriptorCount(pid_).value_or(0); }

 private:
  const unsigned long pid_;
  const int baseline_;
  std::atomic<int> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What the agent may hold at once beyond its own descriptors while attacked on an old kernel:
// what the closers hold at most (os::kMaxHeldByClosers), and a few for the one connection being
// accepted and the launch in progress.
constexpr int kMostHeldUnderAttack = static_cast<int>(os::kMaxHeldByClosers) + 16;
// What it holds once the attack is over, beyond what it held before (the notifier's connection,
// the launch's leftovers).
constexpr int kMostLeftAfterAttack = 16;

class AttackTest : public FaultTest, public testing::WithParamInterface<TAttackCase> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to attack as the account nobody in a child";
    if (!test::NobodyAccount()) GTEST_SKIP() << "no account nobody";
    if (!EnterPrivateNetwork()) GTEST_SKIP() << "cannot enter a network namespace of its own";
    FaultTest::SetUp();
    std::filesystem::permissions(shared_.Path(),
                                 std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    std::filesystem::permissions(runtime_.Path(), std::filesystem::perms::owner_all);
  }
  void TearDown() override {
    if (geteuid() != 0) return;
    oldKernelEnv_.clear();
    test::SetEnv("XDG_RUNTIME_DIR", "");
    test::SetEnv("KESTRONE_DELAY_MS", "");
    FaultTest::TearDown();
  }
  std::string Session() const { return std::getenv("XDG_SESSION_ID"); }

  // The agent started next (and what it starts) sees a kernel without SO_PASSRIGHTS. The
  // sanitizer runtimes want to be loaded first; here the shim is, on purpose.
  void PreloadOldKernelShim() {
    const std::string asan = test::GetEnv("ASAN_OPTIONS");
    oldKernelEnv_.push_back(std::make_unique<test::TScopedEnv>(
        "LD_PRELOAD", test::BinDir() + "zrv_old_kernel_shim.so"));
    oldKernelEnv_.push_back(std::make_unique<test::TScopedEnv>(
        "ASAN_OPTIONS", (asan.empty() ? "" : asan + ":") + "verify_asan_link_order=0"));
  }

  TScratchDir shared_;   // world-writable and sticky, like /tmp
  TScratchDir runtime_;  // the user's own runtime directory (0700)
  std::vector<std::unique_ptr<test::TScopedEnv>> oldKernelEnv_;
};

TEST_P(AttackTest, TheAgentStillDeliversAnAlarmAndQuits) {
  const TAttackCase& attack = GetParam();
  test::SetEnv("XDG_RUNTIME_DIR", attack.foreignRuntimeDir ? shared_.Path()
                                  : attack.runtimeDir      ? runtime_.Path()
                                                           : "");
  const bool fifoTrace = attack.name == std::string("FifoAsTracePath");
  if (fifoTrace) test::SetEnv("ZRV_TRACE", shared_.File(kFifoName));
  if (attack.when == TWhen::AfterOrder) {
    test::SetEnv("KESTRONE_MODE", "late-ready");  // ready only after the attacker's spray
    test::SetEnv("KESTRONE_DELAY_MS", "2500");
  }
  const std::string session = Session();
  const std::string shared = shared_.Path();
  std::unique_ptr<TNobodyAttacker> attacker;
  const auto mount = [&] {
    attacker = std::make_unique<TNobodyAttacker>([&] { return attack.attack(session, shared); });
    std::optional<int> result = attacker->WaitInPlace();
    if (!result) {
      // The attacker is forked from this process while its pipe workers run, without an exec: a
      // lock one of them held at the fork (the allocator's, under a sanitizer) stays taken in the
      // child for good. Such a child is no attack at all; one more fork gets in place.
      attacker->Kill();
      attacker = std::make_unique<TNobodyAttacker>([&] { return attack.attack(session, shared); });
      result = attacker->WaitInPlace();
    }
    ASSERT_TRUE(result.has_value()) << "the attack did not get in place";
    if (attack.expected) {
      EXPECT_EQ(*result, *attack.expected) << "attack result";
    }
  };

  if (attack.oldKernel) PreloadOldKernelShim();
  if (attack.when == TWhen::BeforeAgent) mount();
  TFakeRunAsServer server;
  auto agent = StartWrappedAgent();
  ASSERT_TRUE(test::PumpUntil([&] { return server.BothConnected(); })) << AgentOutput();
  if (attack.when == TWhen::AfterConnected || attack.oldKernel) {
    // The per-user pipe is up once the agent traces it.
    ASSERT_TRUE(WaitTrace(Line("Starting AlarmTestPipeIA server (")));
  }
  std::unique_ptr<TDescriptorWatch> watch;
  if (attack.oldKernel && !Wrapped()) watch = std::make_unique<TDescriptorWatch>(agent->Id());
  if (attack.when == TWhen::AfterConnected) mount();
  server.SendOrder(EncodeAlarmOrder("Guarded", "", {}));
  if (attack.when == TWhen::AfterOrder) mount();

  EXPECT_TRUE(WaitNotifierLine("alarm \"Guarded\"")) << AgentOutput();
  if (watch) {
    // Nothing piles up: what the agent held stayed bounded, and is gone once the attack is over.
    watch->Stop();
    const bool settled =
        test::PumpUntil([&] { return watch->Now() <= watch->Baseline() + kMostLeftAfterAttack; });
    std::printf("%s: agent descriptors %d before, %d at most, %d after\n", attack.name,
                watch->Baseline(), watch->Peak(), watch->Now());
    EXPECT_LE(watch->Peak(), watch->Baseline() + kMostHeldUnderAttack);
    EXPECT_TRUE(settled) << watch->Now() << " descriptors, " << watch->Baseline() << " before";
  }
  QuitAndExpectZero(*agent, kQuitLimit);
  attacker->Stop();
  if (fifoTrace) {
    EXPECT_TRUE(std::filesystem::is_fifo(shared_.File(kFifoName)));
  }
}

INSTANTIATE_TEST_SUITE_P(AsNobody, AttackTest, testing::ValuesIn(AttackCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// One connection of the user's own account floods the per-user pipe with the largest messages it
// can send, as fast as it can. The agent reads from it only as fast as its main thread handles
// what was read (see docs/protocol.md), so its memory stays near where it was.
TEST_F(FaultTest, AFloodFromOneConnectionDoesNotGrowTheAgent) {
  constexpr long kBoundKiB = 32 * 1024;  // growth of the agent's peak resident memory
  auto agent = StartWrappedAgent();
  ASSERT_TRUE(WaitTrace(Line("Starting AlarmTestPipeIA server (")));
  const unsigned long pid = agent->Id();
  const std::optional<long> before = test::ResidentKiB(pid, "VmHWM:");
  ASSERT_TRUE(before.has_value());

  const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
  sockaddr_un address;
  const std::string pipe = AlarmTestPipeName(CurrentUserName());
  const std::string path = os::UserPipeClientPath(pipe);
  const socklen_t length = os::PathAddress(path, address);
  ASSERT_TRUE(test::PumpUntil(
      [&] { return connect(s, reinterpret_cast<sockaddr*>(&address), length) == 0; }));
  int largest = INT_MAX;
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &largest, sizeof largest);
  std::vector<char> message(200 * 1024, 'F');
  long sent = 0;
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < end) {
    if (send(s, message.data(), message.size(), MSG_NOSIGNAL) > 0) {
      ++sent;
    } else {
      pollfd writable{s, POLLOUT, 0};
      poll(&writable, 1, 10);
    }
  }
  const std::optional<long> after = test::ResidentKiB(pid, "VmHWM:");
  close(s);
  ASSERT_TRUE(after.has_value());
  std::printf("flood: %ld messages of %zu bytes in 3 s; agent peak resident %ld -> %ld KiB\n", sent,
              message.size(), *before, *after);
  // AddressSanitizer keeps freed memory in quarantine (256 MB by default): there the peak grows
  // with what went through the agent, not with what it holds, so the bound is checked in the
  // other builds only.
  if (!test::kSanitized) {
    EXPECT_LT(*after - *before, kBoundKiB);
  }
  EXPECT_TRUE(agent->Running());
  QuitAndExpectZero(*agent, kQuitLimit);
}

#endif  // __linux__

}  // namespace
}  // namespace zrv
