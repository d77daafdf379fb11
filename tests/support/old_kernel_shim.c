// Preloaded into a program under test (LD_PRELOAD) to give it the answer of a kernel before Linux
// 6.16, which has no SO_PASSRIGHTS: setting that option fails with ENOPROTOOPT, as on Debian 12's
// 6.1, so the program takes its old-kernel path on a newer kernel. Every other setsockopt goes to
// the C library. Built for the tests only; the shipped program has no such switch.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <sys/socket.h>

// SO_PASSRIGHTS where the C library's headers do not name it yet (the generic value).
#ifndef SO_PASSRIGHTS
#define SO_PASSRIGHTS 83
#endif

typedef int (*TSetSockOpt)(int, int, int, const void*, socklen_t);

int setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
  if (level == SOL_SOCKET && name == SO_PASSRIGHTS) {
    errno = ENOPROTOOPT;
    return -1;
  }
  static TSetSockOpt next = NULL;
  if (next == NULL) next = (TSetSockOpt)dlsym(RTLD_NEXT, "setsockopt");
  if (next == NULL) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd, level, name, value, length);
}
