// Linux only: peers that really run under another account. Run as root, a forked child drops to
// the uid of `nobody` (tests/support/attacker_posix.h) and then only makes plain socket calls
// before it exits. The user's pipe lives in a directory nobody else can enter, so these tests
// open the way on purpose (the directory made searchable, the socket writable by all, or a
// socket of nobody's moved in by root) to show that the peer checks hold on their own.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/app.h"
#include "platform/os/fd_posix.h"
#include "platform/os/socket_posix.h"
#include "platform/os/user.h"
#include "platform/pipes/pipes.h"
#include "tests/support/attacker_posix.h"
#include "tests/support/env.h"
#include "tests/support/lingering_socket_posix.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_support.h"

namespace zrv {
namespace {

using namespace std::chrono_literals;

class PipesAsOtherUser : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as nobody";
    if (!test::NobodyAccount()) GTEST_SKIP() << "no account nobody";
    Application().ResetForTesting();
    name_ = test::UniqueName("zrv_pipes_nobody_");
    xdg_ = std::make_unique<test::TScopedEnv>("XDG_RUNTIME_DIR", runtime_.Path());
  }

  // Where our server serves the pipe, and where our client looks for it.
  std::string PipePath() const { return runtime_.File(name_); }

  // Waits until our server's socket is there, then lets every account reach it (the directory
  // searchable, the socket writable): only the server's own check stands in the way then. Its
  // address, in `address`.
  socklen_t LetEveryoneReach(sockaddr_un& address) const {
    EXPECT_TRUE(test::PumpUntil([&] { return std::filesystem::exists(PipePath()); }));
    chmod(runtime_.Path().c_str(), 0711);
    chmod(PipePath().c_str(), 0666);
    return os::PathAddress(PipePath(), address);
  }

  // Forks a server of our pipe name that runs as nobody; it greets every client with "hello"
  // when `greet` is set, else leaves connections waiting in its backlog. Ends when killed. Its
  // socket is made in a directory anybody may write to and moved (by root) to where our client
  // looks, as a socket planted there would be.
  std::unique_ptr<test::TNobodyChild> ServeAsNobody(bool greet) const {
    const std::string planted = shared_.File(name_);
    sockaddr_un address;
    const socklen_t length = os::PathAddress(planted, address);
    auto child = std::make_unique<test::TNobodyChild>([address, length, greet] {
      const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      if (bind(listener, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
          listen(listener, 8) != 0) {
        return 90;
      }
      for (;;) {
        if (!greet) {
          pause();
          continue;
        }
        const int client = accept(listener, nullptr, nullptr);
        if (client >= 0) send(client, "hello", 5, MSG_NOSIGNAL);
      }
    });
    EXPECT_TRUE(test::PumpUntil([&] { return std::filesystem::exists(planted); }));
    EXPECT_EQ(std::rename(planted.c_str(), PipePath().c_str()), 0);
    return child;
  }

  std::string name_;
  test::TScratchDir runtime_{std::filesystem::perms::owner_all};  // the user's own, 0700
  test::TScratchDir shared_{std::filesystem::perms::all | std::filesystem::perms::sticky_bit};
  std::unique_ptr<test::TScopedEnv> xdg_;
};

// Exit codes of the connecting child.
constexpr int kClosedUnread = 0;  // our server closed the connection
constexpr int kNoConnect = 10;    // could not connect at all
constexpr int kGotAnswer = 11;    // our server sent something
constexpr int kStillOpen = 12;    // not closed within the limit

// Child side: connects to `address`, trying for up to 10 s (the listener may not be up yet).
// The descriptor, or -1.
int ConnectRetrying(const sockaddr_un& address, socklen_t length) {
  for (int i = 0; i < 2000; ++i) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return fd;
    close(fd);
    usleep(5000);
  }
  return -1;
}

TEST_F(PipesAsOtherUser, TheServerClosesAClientOfAnotherAccountAtOnceUnread) {
  TPipeServer server;
  server.SetPipeName(name_);
  int delivered = 0;
  server.OnPipeMessage = [&](void*, std::uint32_t, TStream&) { ++delivered; };
  server.SetActive(true);
  sockaddr_un address;
  const socklen_t length = LetEveryoneReach(address);

  test::TNobodyChild child([&] {
    const int fd = ConnectRetrying(address, length);
    if (fd < 0) return kNoConnect;
    send(fd, "let me in", 9, MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(test::kWaitLimit.count())) <= 0) return kStillOpen;
    char byte;
    ssize_t got = recv(fd, &byte, 1, 0);
    return got > 0 ? kGotAnswer : kClosedUnread;
  });
  ASSERT_TRUE(child.Started());
  EXPECT_EQ(child.WaitExit(), std::optional<int>(kClosedUnread));
  test::PumpFor(150ms);
  EXPECT_EQ(server.ClientCount(), 0);
  EXPECT_EQ(delivered, 0);
}

TEST_F(PipesAsOtherUser, AClientAcceptsOnlyAServerOfTheConfiguredAccount) {
  const auto child = ServeAsNobody(true);
  ASSERT_TRUE(child->Started());

  TPipeClient client;
  client.SetPipeName(name_);
  int delivered = 0;
  client.OnPipeMessage = [&](void*, std::uint32_t, TStream&) { ++delivered; };
  client.SetServerAccount("nobody");
  ASSERT_TRUE(test::PumpUntil([&] { return client.Connect(100); }));
  ASSERT_TRUE(test::PumpUntil([&] { return delivered == 1; }));
  client.Disconnect(true);
  test::PumpFor(50ms);

  client.SetServerAccount(os::UserName());  // root: not who serves the pipe
  EXPECT_FALSE(client.Connect(1000));
  EXPECT_FALSE(client.Connected());
  test::PumpFor(150ms);
  EXPECT_EQ(delivered, 1);
}

// A server that really runs as another account is refused, and the refusal names both accounts.
TEST_F(PipesAsOtherUser, ARefusedServerIsNamedInTheReason) {
  const auto child = ServeAsNobody(false);
  ASSERT_TRUE(child->Started());

  TPipeClient client;
  client.SetPipeName(name_);
  client.SetServerAccount(os::UserName());  // root
  // Until the child listens there is no server; then it is refused.
  ASSERT_TRUE(test::PumpUntil(
      [&] { return !client.Connect(100) && client.LastFailure().kind == TFailureKind::Refused; }));
  EXPECT_EQ(client.LastFailure().detail, "server runs as nobody, not " + os::UserName());
  EXPECT_FALSE(client.Connected());
}

// The closer takes a close that blocks (the last close of a lingering socket) off the caller's
// thread, and it is done once the socket's peer goes.
TEST(UntrustedCloseTest, ALingeringCloseHoldsTheCloserNotTheCaller) {
  int peer = -1;
  const int lingering = test::LingeringSocket(peer);
  if (lingering < 0) GTEST_SKIP() << "no loopback TCP here (a network namespace with lo down?)";
  // Closes handed over by earlier tests are quick: wait until they are done.
  ASSERT_TRUE(test::PumpUntil([] { return os::UntrustedClosesPending() == 0; }));
  os::CloseUntrusted(lingering);  // returns at once: the caller's thread is never held
  // The close is held up for as long as the peer lets it.
  test::PumpFor(50ms);
  EXPECT_EQ(os::UntrustedClosesPending(), 1u);
  close(peer);  // the peer goes: the connection is reset and the close completes
  EXPECT_TRUE(test::PumpUntil([] { return os::UntrustedClosesPending() == 0; }));
}

// One close held up (the last close of a lingering socket) holds up one closer only: the next
// untrusted close is made meanwhile by another.
TEST(UntrustedCloseTest, ACloseHeldUpDoesNotHoldUpTheNext) {
  int peer = -1;
  const int lingering = test::LingeringSocket(peer);
  if (lingering < 0) GTEST_SKIP() << "no loopback TCP here (a network namespace with lo down?)";
  ASSERT_TRUE(test::PumpUntil([] { return os::UntrustedClosesPending() == 0; }));
  os::CloseUntrusted(lingering);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  os::CloseUntrusted(pair[0]);
  // The other end sees the close while the lingering one still waits for its peer.
  pollfd hangUp{pair[1], POLLIN, 0};
  EXPECT_TRUE(
      test::PumpUntil([&] { return poll(&hangUp, 1, 0) > 0 && (hangUp.revents & POLLHUP) != 0; }));
  EXPECT_GE(os::UntrustedClosesPending(), 1u);
  close(peer);
  EXPECT_TRUE(test::PumpUntil([] { return os::UntrustedClosesPending() == 0; }));
  close(pair[1]);
}

// Where the kernel lets passed descriptors through (before Linux 6.16; the suite runs again as
// there, pipes_tests_old_kernel), a message carrying as many as a message can (253) is delivered
// whole, and every one of them is closed by us: none is dropped by the kernel inside the read,
// where its last close would run on the connection's worker. The last one is a lingering socket,
// which is what a control buffer too small for all of them would have the kernel close there.
TEST(PassedDescriptorsTest, AFullMessageIsDeliveredWholeAndEveryDescriptorClosed) {
  {
    os::TFd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (os::RefusePassedDescriptors(probe.Get())) {
      GTEST_SKIP() << "this kernel refuses passed descriptors (see pipes_tests_old_kernel)";
    }
  }
  int lingerPeer = -1;
  const int lingering = test::LingeringSocket(lingerPeer);
  if (lingering < 0) GTEST_SKIP() << "no loopback TCP here (a network namespace with lo down?)";
  Application().ResetForTesting();
  const std::string name = test::UniqueName("zrv_pipes_passed_");
  TPipeServer server;
  server.SetPipeName(name);
  std::vector<std::string> delivered;
  server.OnPipeMessage = [&](void*, std::uint32_t, TStream& s) {
    const std::vector<std::uint8_t> bytes = s.Bytes();
    delivered.emplace_back(bytes.begin(), bytes.end());
  };
  server.SetActive(true);
  sockaddr_un address;
  const socklen_t length = os::PathAddress(server.Address().path, address);
  os::TFd client(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(test::PumpUntil([&] {
    return connect(client.Get(), reinterpret_cast<const sockaddr*>(&address), length) == 0;
  }));

  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  std::vector<int> passed(os::kMaxPassedPerMessage - 1, ends[1]);
  passed.push_back(lingering);
  const std::size_t hostileBefore = os::HostileMessagesSeen();
  ASSERT_EQ(
      test::SendWithDescriptors(client.Get(), nullptr, 0, "first", passed.data(), passed.size()),
      0);
  close(ends[1]);
  close(lingering);  // the copies we passed are the last ones now
  ASSERT_EQ(test::SendWithDescriptors(client.Get(), nullptr, 0, "second", nullptr, 0), 0);

  EXPECT_TRUE(test::PumpUntil([&] { return delivered.size() == 2; }));
  EXPECT_EQ(delivered, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(os::HostileMessagesSeen(), hostileBefore);
  // Every copy of the pipe's writing end is closed: its reading end sees the end.
  pollfd end{ends[0], POLLIN, 0};
  EXPECT_TRUE(test::PumpUntil([&] { return poll(&end, 1, 0) > 0 && (end.revents & POLLHUP); }));
  // The lingering socket's last close did not wait for its peer.
  EXPECT_TRUE(test::PumpUntil([] { return os::UntrustedClosesPending() == 0; }));
  close(ends[0]);
  close(lingerPeer);
  client.Reset();
  server.SetActive(false);
}

// Where the kernel can refuse passed descriptors (Linux 6.16), a client of another account
// cannot queue one on our server's connection at all, not even before it is accepted.
TEST_F(PipesAsOtherUser, AClientOfAnotherAccountCannotPassADescriptor) {
  {
    os::TFd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!os::RefusePassedDescriptors(probe.Get())) {
      GTEST_SKIP() << "this kernel passes descriptors to every socket (no SO_PASSRIGHTS)";
    }
  }
  TPipeServer server;
  server.SetPipeName(name_);
  server.SetActive(true);
  sockaddr_un address;
  const socklen_t length = LetEveryoneReach(address);
  test::TNobodyChild child([&] {
    const int fd = ConnectRetrying(address, length);
    if (fd < 0) return kNoConnect;
    const int passed = 0;
    // Refused by the kernel (EPERM), or by our server that closed the connection first.
    return test::SendWithDescriptors(fd, nullptr, 0, "x", &passed, 1) != 0 ? kClosedUnread
                                                                           : kGotAnswer;
  });
  ASSERT_TRUE(child.Started());
  EXPECT_EQ(child.WaitExit(), std::optional<int>(kClosedUnread));
  EXPECT_EQ(server.ClientCount(), 0);
}

}  // namespace
}  // namespace zrv
