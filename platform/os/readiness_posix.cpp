// Linux: the per-launch readiness socket (NOTIFY_SOCKET) and the wait for READY=1 on it.
#include "platform/os/readiness_posix.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "platform/os/places_posix.h"
#include "platform/os/socket_posix.h"
#include "platform/os/spawn_posix.h"

namespace zrv::os {

namespace {

constexpr std::string_view kReadyLine = "READY=1";
constexpr const char* kNotifyFile = "notify";
// The per-launch directory holding the socket (a template for mkdtemp).
constexpr const char* kLaunchDirName = "ZRVAgent-launch-XXXXXX";

// Datagrams read per look at the readiness socket: between two looks the wait checks its
// deadline and the child's exit, so a flood from other processes can hold up neither.
constexpr int kDatagramsPerLook = 32;
// The pause before the next look while the closers hold their most.
constexpr long kNoRoomPauseMs = 10;
// How often the child's state is looked at without an exit notification.
constexpr long kExitPollMs = 50;

using TClock = std::chrono::steady_clock;

bool HasReadyLine(std::string_view payload) {
  while (!payload.empty()) {
    std::size_t end = payload.find('\n');
    if (payload.substr(0, end) == kReadyLine) return true;
    if (end == std::string_view::npos) break;
    payload.remove_prefix(end + 1);
  }
  return false;
}

struct TLook {
  bool ready = false;   // a datagram holding READY=1 came from the child
  bool noRoom = false;  // the closers hold their most: nothing more is read for now
};

// Whether `message`, received whole, comes from `pid`.
bool SentBy(msghdr& message, pid_t pid) {
  bool fromChild = false;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS &&
        header->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred credentials;
      std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
      fromChild = credentials.pid == pid;
    }
  }
  return fromChild;
}

// Reads up to kDatagramsPerLook pending datagrams. Descriptors someone passed along (where the
// kernel lets them through) go to the closers (ReceiveMessage); a datagram that came truncated
// never counts. While the closers hold their most, nothing is read (`noRoom`): the descriptors
// stay queued in the kernel rather than in our table.
TLook LookForReady(int socket, pid_t pid) {
  TLook look;
  for (int i = 0; i < kDatagramsPerLook; ++i) {
    TPassedRoom room;
    if (!room) {
      look.noRoom = true;
      return look;
    }
    char payload[4096];
    TReceiveControl control;
    iovec vector{payload, sizeof payload - 1};
    msghdr message = ReceiveHeader(vector, control);
    const ssize_t received = ReceiveMessage(socket, message, MSG_DONTWAIT);
    if (received == kTruncatedMessage) continue;  // hostile: never the child's word
    if (received < 0) return look;
    if (SentBy(message, pid) &&
        HasReadyLine(std::string_view(payload, static_cast<std::size_t>(received)))) {
      look.ready = true;
    }
  }
  return look;  // more may be queued: the socket is still readable then
}

}  // namespace

TNotifySocket::~TNotifySocket() {
  if (socket_) CloseUntrusted(socket_.Release());
  if (dir_.empty()) return;
  unlink((dir_ + "/" + kNotifyFile).c_str());
  rmdir(dir_.c_str());
}

TFailure TNotifySocket::Open() {
  // Never an abstract name: any account could reach that.
  TResult<TUserSocketDir> place =
      UserSocketDir(std::strlen(kLaunchDirName) + 1 + std::strlen(kNotifyFile));
  if (!place) return place.Failure();
  return OpenSocket(place.Value().dir);
}

TFailure TNotifySocket::OpenSocket(const std::string& parent) {
  socket_ = TFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket_) return SystemFailure(errno);
  const int on = 1;
  if (setsockopt(socket_.Get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    return SystemFailure(errno);
  }
  RefusePassedDescriptors(socket_.Get());
  return BindInPrivateDir(parent);
}

TFailure TNotifySocket::BindInPrivateDir(const std::string& parent) {
  std::string dir = parent + "/" + kLaunchDirName;
  sockaddr_un local;
  // The template has the length of the name mkdtemp makes of it (UserSocketDir made room for it).
  if (PathAddress(dir + "/" + kNotifyFile, local) == 0) return SystemFailure(ENAMETOOLONG);
  if (mkdtemp(dir.data()) == nullptr) return SystemFailure(errno);
  dir_ = dir;  // 0700, ours
  address_ = dir + "/" + kNotifyFile;
  const socklen_t length = PathAddress(address_, local);
  if (bind(socket_.Get(), reinterpret_cast<const sockaddr*>(&local), length) != 0) {
    return SystemFailure(errno);
  }
  return {};
}

TReadyResult TNotifySocket::WaitReady(pid_t pid, const TFd& pidFd, uint32_t timeoutMs,
                                      const std::function<bool()>& exited) {
  const auto deadline = TClock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const TLook look = LookForReady(socket_.Get(), pid);
    if (look.ready) return TReadyResult::Ready;
    if (exited()) {
      // A notification sent just before the exit still counts.
      return LookForReady(socket_.Get(), pid).ready ? TReadyResult::Ready : TReadyResult::Failed;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now());
    if (left.count() <= 0) return TReadyResult::TimedOut;
    // While the closers hold their most, the socket is left out and looked at again after a
    // pause.
    pollfd fds[2] = {{look.noRoom ? -1 : socket_.Get(), POLLIN, 0}, {pidFd.Get(), POLLIN, 0}};
    long waitMs = pidFd ? left.count() : std::min<long>(left.count(), kExitPollMs);
    if (look.noRoom) waitMs = std::min(waitMs, kNoRoomPauseMs);
    Poll(fds, pidFd ? 2 : 1, static_cast<int>(waitMs));
  }
}

}  // namespace zrv::os
