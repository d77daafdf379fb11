// Linux: what the tests need to play a peer of another local account (run as root, a child forked
// from the test drops to the account "nobody") and to hand-build the messages such a peer sends
// (descriptors passed with SCM_RIGHTS). Tests that are not root, or find no account "nobody", skip.
//
// A child forked from a test program runs beside the program's threads' copies of locks it never
// gets back: from the fork on it makes system calls only (no allocation, no locks, no stdio), and
// everything here that runs in a child keeps to that.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "tests/support/test_support.h"

namespace zrv::test {

// An account a child can become.
struct TAccount {
  uid_t uid;
  gid_t gid;
};

// The account "nobody"; nullopt when the system has none. Looked up in the parent, never in a
// child (the lookup allocates).
std::optional<TAccount> NobodyAccount();

// The exit code of a child that could not become the other account.
inline constexpr int kNotBecome = 100;

// In a child: drops every supplementary group and becomes `account` for good; exits with
// kNotBecome when the system refuses any step.
void BecomeOrExit(const TAccount& account);

// A child process forked from this one that runs as "nobody": it runs `asRoot` first (when
// given), still as this process's account, then becomes nobody and exits with what `body`
// returns. Both run in the child: system calls only. The child is this object's: the destructor
// kills and reaps it when it is still there. Main thread (the waits process its messages).
class TNobodyChild {
 public:
  explicit TNobodyChild(const std::function<int()>& body, const std::function<void()>& asRoot = {});
  ~TNobodyChild();
  TNobodyChild(const TNobodyChild&) = delete;
  TNobodyChild& operator=(const TNobodyChild&) = delete;

  // False when there is no account nobody or the fork failed: then there is no child.
  bool Started() const { return pid_ > 0; }
  // The exit code once the child has ended (128 + the signal when a signal ended it), processing
  // the main thread's messages meanwhile; nullopt when it is still running after `limit`, or when
  // there is no child.
  std::optional<int> WaitExit(std::chrono::milliseconds limit = kWaitLimit);
  // The same without a limit and without processing messages; -1 when there is no child.
  int WaitExitBlocking();
  // Kills the child (SIGKILL) and reaps it; nothing when there is none (any more).
  void Kill();

 private:
  pid_t pid_ = 0;
};

// Sends `data` (one message) on `socket`, to `to` when that is given, with `count` descriptors
// `fds` attached (at most the most one message carries, os::kMaxPassedPerMessage; none when
// `count` is 0), with the send flags `flags` besides MSG_NOSIGNAL. 0 when the kernel took the
// whole message, else the errno (EMSGSIZE when it took part of it, EINVAL when `count` is over the
// most). System calls only: may be used in a child.
int SendWithDescriptors(int socket, const sockaddr* to, socklen_t toLength, std::string_view data,
                        const int* fds, std::size_t count, int flags = 0);

}  // namespace zrv::test
