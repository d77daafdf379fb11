// Linux only: the low layer every waiter and receiver uses (fd_posix.h): the poll that survives
// signals, the wake object, and the receive that ends every passed descriptor and refuses a
// message whose control data came truncated.
#include "platform/os/fd_posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/os/os_test_util.h"

namespace zrv::os {
namespace {

void Nothing(int) {}

// A handler for SIGUSR1 without SA_RESTART, so that a wait it lands in ends with EINTR.
class TInterruptingSignal {
 public:
  TInterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = Nothing;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &previous_);
  }
  ~TInterruptingSignal() { sigaction(SIGUSR1, &previous_, nullptr); }

 private:
  struct sigaction previous_ {};
};

// How long signals keep coming at most: far beyond the waits below, well short of the time a
// wait restarted in full after each signal would last (as long as the signals come).
constexpr std::chrono::milliseconds kSignalLimit = test::kWaitLimit / 4;

// Sends SIGUSR1 to `target` every millisecond until `stop` or kSignalLimit; true when it was
// stopped.
bool Interrupt(pthread_t target, const std::atomic<bool>& stop) {
  const auto limit = std::chrono::steady_clock::now() + kSignalLimit;
  while (!stop.load()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    pthread_kill(target, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A signal ends no wait early: Poll goes on until the wake comes, however many signals land in it.
TEST(PollTest, SignalsNeitherEndNorStretchTheWait) {
  TInterruptingSignal signal;
  TWake wake;
  ASSERT_TRUE(wake.Valid());
  const pthread_t self = pthread_self();
  for (const int timeoutMs : {-1, 300}) {
    SCOPED_TRACE(timeoutMs);
    std::atomic<bool> stop{false};
    std::atomic<bool> stopped{false};
    std::thread interrupter([&] { stopped = Interrupt(self, stop); });
    pollfd entry{wake.Fd(), POLLIN, 0};
    int ready;
    if (timeoutMs < 0) {
      std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        wake.Wake();
      });
      ready = Poll(&entry, 1, timeoutMs);
      waker.join();
      EXPECT_EQ(ready, 1);
    } else {
      // Restarted with the whole timeout after each signal, it would last as long as signals come.
      ready = Poll(&entry, 1, timeoutMs);
      EXPECT_EQ(ready, 0);
    }
    stop = true;
    interrupter.join();
    EXPECT_TRUE(stopped) << "the wait outlasted the signals";
    wake.Drain();
  }
}

TEST(WakeTest, WakesFoldIntoOneUntilDrained) {
  TWake wake;
  ASSERT_TRUE(wake.Valid());
  pollfd entry{wake.Fd(), POLLIN, 0};
  EXPECT_EQ(Poll(&entry, 1, 0), 0);
  std::thread([&] {
    wake.Wake();
    wake.Wake();
  }).join();
  EXPECT_EQ(Poll(&entry, 1, 0), 1);
  wake.Drain();
  EXPECT_EQ(Poll(&entry, 1, 0), 0) << "one drain takes every wake before it";
  wake.Drain();  // nothing to take: returns at once
  TWake moved = std::move(wake);
  moved.Wake();
  entry.fd = moved.Fd();
  EXPECT_EQ(Poll(&entry, 1, 0), 1);
}

// A pipe whose write end is passed along: the read end hangs up once every copy of it is closed.
struct TPassedPipe {
  TPassedPipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) == 0) {
      read.Reset(ends[0]);
      write.Reset(ends[1]);
    }
  }
  bool HungUp() const {
    pollfd entry{read.Get(), POLLIN, 0};
    return poll(&entry, 1, 0) == 1 && (entry.revents & POLLHUP) != 0;
  }
  TFd read;
  TFd write;
};

// Sends "m" on `socket` with `fds` passed along (SCM_RIGHTS).
bool SendWith(int socket, const std::vector<int>& fds) {
  char data = 'm';
  iovec vector{&data, 1};
  std::vector<unsigned char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
  return sendmsg(socket, &message, 0) == 1;
}

struct TReceiveCase {
  const char* name;
  bool roomForAll;      // a TReceiveControl; else room for one descriptor only
  ssize_t expected;     // what ReceiveMessage returns
  std::size_t hostile;  // messages counted hostile by it
};

// Every descriptor a message passes is closed, whether the message is whole or came truncated;
// a truncated one is refused and counted.
TEST(ReceiveMessageTest, EndsEveryPassedDescriptorAndRefusesATruncatedMessage) {
  const TReceiveCase cases[] = {
      {"whole", true, 1, 0},
      {"truncated", false, kTruncatedMessage, 1},
  };
  for (const TReceiveCase& c : cases) {
    SCOPED_TRACE(c.name);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    TFd sender(pair[0]);
    TFd receiver(pair[1]);
    TPassedPipe first;
    TPassedPipe second;
    ASSERT_TRUE(SendWith(sender.Get(), {first.write.Get(), second.write.Get()}));
    first.write.Reset();
    second.write.Reset();

    const std::size_t hostileBefore = HostileMessagesSeen();
    char data[8];
    iovec into{data, sizeof data};
    TReceiveControl control;
    msghdr message = ReceiveHeader(into, control);
    if (!c.roomForAll) message.msg_controllen = CMSG_LEN(sizeof(int));  // one fits, not two
    EXPECT_EQ(ReceiveMessage(receiver.Get(), message, MSG_DONTWAIT), c.expected);
    EXPECT_EQ(HostileMessagesSeen() - hostileBefore, c.hostile);
    EXPECT_TRUE(test::WaitUntil([&] { return first.HungUp() && second.HungUp(); }));
    // Nothing left: the next receive says so.
    message = ReceiveHeader(into, control);
    EXPECT_EQ(ReceiveMessage(receiver.Get(), message, MSG_DONTWAIT), -EAGAIN);
  }
}

}  // namespace
}  // namespace zrv::os
