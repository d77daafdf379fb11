#include "tests/support/attacker_posix.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os/fd_posix.h"

namespace zrv::test {
namespace {

// The exit code of an ended child as WaitExit tells it.
int ExitCodeOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

std::optional<TAccount> NobodyAccount() {
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) return std::nullopt;
  return TAccount{nobody->pw_uid, nobody->pw_gid};
}

void BecomeOrExit(const TAccount& account) {
  if (setgroups(0, nullptr) != 0 || setgid(account.gid) != 0 || setuid(account.uid) != 0) {
    _exit(kNotBecome);
  }
}

TNobodyChild::TNobodyChild(const std::function<int()>& body, const std::function<void()>& asRoot) {
  const std::optional<TAccount> nobody = NobodyAccount();
  if (!nobody) return;
  const pid_t pid = fork();
  if (pid == 0) {
    if (asRoot) asRoot();
    BecomeOrExit(*nobody);
    _exit(body());
  }
  pid_ = pid;
}

TNobodyChild::~TNobodyChild() { Kill(); }

std::optional<int> TNobodyChild::WaitExit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  if (!PumpUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) {
    return std::nullopt;
  }
  pid_ = 0;
  return ExitCodeOf(status);
}

int TNobodyChild::WaitExitBlocking() {
  if (pid_ <= 0) return -1;
  int status = 0;
  os::WaitPid(pid_, &status, 0);
  pid_ = 0;
  return ExitCodeOf(status);
}

void TNobodyChild::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = 0;
}

int SendWithDescriptors(int socket, const sockaddr* to, socklen_t toLength, std::string_view data,
                        const int* fds, std::size_t count, int flags) {
  if (count > os::kMaxPassedPerMessage) return EINVAL;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * os::kMaxPassedPerMessage)] = {};
  iovec vector{const_cast<char*>(data.data()), data.size()};
  msghdr message{};
  message.msg_name = const_cast<sockaddr*>(to);
  message.msg_namelen = to != nullptr ? toLength : 0;
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  if (count > 0) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * count);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * count);
    std::memcpy(CMSG_DATA(header), fds, sizeof(int) * count);
  }
  const ssize_t sent = sendmsg(socket, &message, MSG_NOSIGNAL | flags);
  if (sent < 0) return errno;
  return static_cast<std::size_t>(sent) == data.size() ? 0 : EMSGSIZE;
}

}  // namespace zrv::test
