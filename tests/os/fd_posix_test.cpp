// Linux only: the low layer every waiter and receiver uses (fd_posix.h): the calls and the poll
// that survive signals, the wake object, and the receive that ends every passed descriptor and
// refuses a message whose control data came truncated.
#include "platform/os/fd_posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/os/os_test_util.h"

namespace zrv::os {
namespace {

std::atomic<int> gSignalsHandled{0};

void CountSignal(int) { gSignalsHandled.fetch_add(1); }

// A handler for SIGUSR1 without SA_RESTART, so that a wait it lands in ends with EINTR.
class TInterruptingSignal {
 public:
  TInterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = CountSignal;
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

// A call that waits until Release(): Call() makes it on the test's thread and says whether it
// ended as it should once released. Each one waits in the system call `syscall`.
class TWaitingCall {
 public:
  virtual ~TWaitingCall() = default;
  virtual bool Ready() const = 0;
  virtual bool Call() = 0;
  virtual void Release() = 0;
};

// Recv on an empty socket, released by a message.
class TWaitingRecv final : public TWaitingCall {
 public:
  TWaitingRecv() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
    waiting_.Reset(pair[0]);
    peer_.Reset(pair[1]);
  }
  bool Ready() const override { return waiting_.Valid(); }
  bool Call() override {
    char got = 0;
    return Recv(waiting_.Get(), &got, 1, 0) == 1 && got == 'm';
  }
  void Release() override { send(peer_.Get(), "m", 1, MSG_NOSIGNAL); }

 private:
  TFd waiting_;
  TFd peer_;
};

// Send on a socket whose peer has taken in all it will, released by the peer reading it all.
class TWaitingSend final : public TWaitingCall {
 public:
  TWaitingSend() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
    waiting_.Reset(pair[0]);
    peer_.Reset(pair[1]);
    const std::vector<char> block(1024, 'm');
    while (send(waiting_.Get(), block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    full_ = errno == EAGAIN;
  }
  bool Ready() const override { return full_; }
  bool Call() override { return Send(waiting_.Get(), "m", 1, MSG_NOSIGNAL) == 1; }
  void Release() override {
    char data[1024];
    while (recv(peer_.Get(), data, sizeof data, MSG_DONTWAIT) > 0) {
    }
  }

 private:
  TFd waiting_;
  TFd peer_;
  bool full_ = false;
};

// Write to a full pipe, released by the reader emptying it.
class TWaitingWrite final : public TWaitingCall {
 public:
  TWaitingWrite() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
    reader_.Reset(ends[0]);
    writer_.Reset(ends[1]);
    const std::vector<char> block(4096, 'm');
    while (write(writer_.Get(), block.data(), block.size()) > 0) {
    }
    while (write(writer_.Get(), block.data(), 1) > 0) {
    }
    full_ = errno == EAGAIN && fcntl(writer_.Get(), F_SETFL, 0) == 0;  // its writes wait now
  }
  bool Ready() const override { return full_; }
  bool Call() override { return Write(writer_.Get(), "m", 1) == 1; }
  void Release() override {
    char data[4096];
    while (read(reader_.Get(), data, sizeof data) > 0) {
    }
  }

 private:
  TFd reader_;
  TFd writer_;
  bool full_ = false;
};

// Flock of a file another open of it holds, released by the holder's unlock.
class TWaitingFlock final : public TWaitingCall {
 public:
  TWaitingFlock()
      : holder_(open(dir_.File("lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)),
        waiting_(open(dir_.File("lock").c_str(), O_RDWR | O_CLOEXEC)) {
    held_ = holder_ && waiting_ && flock(holder_.Get(), LOCK_EX | LOCK_NB) == 0;
  }
  bool Ready() const override { return held_; }
  bool Call() override { return Flock(waiting_.Get(), LOCK_EX) == 0; }
  void Release() override { flock(holder_.Get(), LOCK_UN); }

 private:
  test::TScratchDir dir_;
  TFd holder_;
  TFd waiting_;
  bool held_ = false;
};

// WaitPid for a child that ends (with exit code 7) once released.
class TWaitingWaitPid final : public TWaitingCall {
 public:
  TWaitingWaitPid() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    TFd reader(ends[0]);
    release_.Reset(ends[1]);
    pid_ = fork();
    if (pid_ == 0) {
      char byte;
      _exit(read(reader.Get(), &byte, 1) == 1 ? 7 : 1);  // nothing but what a forked child may do
    }
  }
  ~TWaitingWaitPid() override {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool Ready() const override { return pid_ > 0; }
  bool Call() override {
    int status = 0;
    const bool ended = WaitPid(pid_, &status, 0) == pid_;
    if (ended) pid_ = 0;
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 7;
  }
  void Release() override {
    if (write(release_.Get(), "m", 1) != 1) ADD_FAILURE() << "the child was not released";
  }

 private:
  TFd release_;
  pid_t pid_ = -1;
};

// The system call thread `tid` of this process waits in now; -1 while it runs.
long WaitingIn(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return file >> number ? number : -1;
}

// Whether `signal` waits to be delivered to thread `tid` of this process (its SigPnd set).
bool SignalPending(pid_t tid, int signal) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("SigPnd:", 0) != 0) continue;
    const unsigned long long set = std::stoull(line.substr(7), nullptr, 16);
    return ((set >> (signal - 1)) & 1) != 0;
  }
  return true;  // unknown: not delivered as far as we can tell
}

struct TInterruptedCase {
  const char* name;
  long syscall;  // the system call it waits in
  std::function<std::unique_ptr<TWaitingCall>()> make;
};

// A signal whose handler runs while a restarting call waits (no SA_RESTART: the system call ends
// with EINTR) ends nothing: the call is made again, waits on, and succeeds once released. (Under
// ThreadSanitizer the handler itself may run only after the call: the run-time defers it out of
// calls it does not know to block. The signal is delivered in the wait all the same.)
TEST(RestartingCallTest, ASignalInTheWaitRestartsTheCallAndItSucceeds) {
  const TInterruptedCase cases[] = {
      {"Recv", SYS_recvfrom, [] { return std::make_unique<TWaitingRecv>(); }},
      {"Send", SYS_sendto, [] { return std::make_unique<TWaitingSend>(); }},
      {"Write", SYS_write, [] { return std::make_unique<TWaitingWrite>(); }},
      {"Flock", SYS_flock, [] { return std::make_unique<TWaitingFlock>(); }},
      {"WaitPid", SYS_wait4, [] { return std::make_unique<TWaitingWaitPid>(); }},
  };
  TInterruptingSignal signal;
  const pthread_t self = pthread_self();
  const pid_t tid = gettid();
  for (const TInterruptedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<TWaitingCall> call = c.make();
    ASSERT_TRUE(call->Ready());
    const int handledBefore = gSignalsHandled.load();
    std::atomic<bool> waited{false};
    std::atomic<bool> delivered{false};
    std::atomic<bool> restarted{false};
    std::thread helper([&] {
      const auto inTheCall = [&] { return WaitingIn(tid) == c.syscall; };
      waited = test::WaitUntil(inTheCall);
      if (waited) {
        pthread_kill(self, SIGUSR1);
        delivered = test::WaitUntil([&] { return !SignalPending(tid, SIGUSR1); });
        restarted = delivered && test::WaitUntil(inTheCall);
      }
      call->Release();
    });
    EXPECT_TRUE(call->Call());
    helper.join();
    EXPECT_TRUE(waited) << "the call never waited";
    EXPECT_TRUE(delivered) << "the signal never reached the waiting thread";
    EXPECT_TRUE(restarted) << "the call did not wait again after the signal";
    EXPECT_TRUE(test::WaitUntil([&] { return gSignalsHandled.load() > handledBefore; }))
        << "the signal's handler never ran";
  }
}

// Any failure but EINTR comes back at once, with its errno.
TEST(RestartingCallTest, OtherFailuresComeBackAsTheyAre) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  TFd socket(pair[0]);
  TFd peer(pair[1]);
  test::TScratchDir dir;
  TFd holder(open(dir.File("lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  TFd other(open(dir.File("lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(holder && other);
  ASSERT_EQ(flock(holder.Get(), LOCK_EX), 0);
  char byte = 'm';
  int status = 0;
  struct TFailureCase {
    const char* name;
    std::function<long()> call;
    int error;
  };
  const TFailureCase cases[] = {
      {"Recv with nothing queued", [&] { return Recv(socket.Get(), &byte, 1, MSG_DONTWAIT); },
       EAGAIN},
      {"Send on no descriptor", [&] { return Send(-1, &byte, 1, MSG_NOSIGNAL); }, EBADF},
      {"Write on no descriptor", [&] { return Write(-1, &byte, 1); }, EBADF},
      {"Flock of a held lock", [&] { return Flock(other.Get(), LOCK_EX | LOCK_NB); }, EWOULDBLOCK},
      {"WaitPid for no child", [&] { return WaitPid(getpid(), &status, WNOHANG); }, ECHILD},
  };
  for (const TFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(errno, c.error);
  }
  // And what succeeds gives the call's own result.
  EXPECT_EQ(Send(peer.Get(), &byte, 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(Recv(socket.Get(), &byte, 1, MSG_DONTWAIT), 1);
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
