/*
 * Builds the snapshot from /proc: one directory walk serves both thread ids and descriptor
 * numbers, and readlink then resolves each descriptor to its target.
 */
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/os/fd_posix.h"
#include "tests/support/resources.h"

namespace zrv::test {
namespace {

// The numeric entries of a /proc directory, with `each(number)`.
template <typename TEach>
void ForEachNumber(const char* path, const TEach& each) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return;
  const int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const long number = std::atol(entry->d_name);
    // opendir itself opens a descriptor, which /proc/self/fd lists until closedir; it must not
    // count as held.
    if (number != own) each(number);
  }
  closedir(dir);
}

}  // namespace

TResources CurrentResources() {
  TResources resources;
  ForEachNumber("/proc/self/task",
                [&](long tid) { resources.threads.insert(static_cast<unsigned long>(tid)); });
  // Numbers are gathered first, so the links are read after the walk has closed its directory.
  std::map<int, std::string> found;
  ForEachNumber("/proc/self/fd", [&](long fd) { found[static_cast<int>(fd)] = ""; });
  for (auto& [fd, target] : found) {
    char link[256];
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // readlink writes no terminating zero and cuts a longer target, so the returned size, at most
    // 255, sets the length.
    const ssize_t size = readlink(path.c_str(), link, sizeof link - 1);
    if (size < 0) continue;  // closed meanwhile
    target.assign(link, static_cast<std::size_t>(size));
    resources.descriptors[fd] = target;
  }
  resources.handleCount = resources.descriptors.size();
  return resources;
}

void StartProcessWideThreads() {
  // The closer starts with its first close and is never ended.
  os::CloseUntrusted(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
}

}  // namespace zrv::test
