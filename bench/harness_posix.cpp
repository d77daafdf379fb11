// Linux part of the harness: process figures from /proc.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

#include "bench/harness.h"

namespace zrv::bench {

const char* PlatformName() { return "linux"; }

const char* ExeSuffix() { return ""; }

TProcessUsage QueryProcess(std::uint32_t process) {
  return ProcUsage("/proc/" + std::to_string(process), static_cast<double>(sysconf(_SC_CLK_TCK)));
}

TProcessUsage QuerySelf() {
  return ProcUsage("/proc/self", static_cast<double>(sysconf(_SC_CLK_TCK)));
}

TProcessUsage QueryWineServer() { return TProcessUsage(); }

namespace {
std::FILE* out = nullptr;
}  // namespace

std::FILE* Out() { return out != nullptr ? out : stdout; }

void QuietChildren() {
  if (out != nullptr) return;
  // Text still buffered must leave before descriptor 1 is redirected, or it would end up in
  // /dev/null.
  std::fflush(stdout);
  const int own = dup(STDOUT_FILENO);
  const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (own < 0 || nowhere < 0) return;
  // dup gives a descriptor that children inherit, so the real output is marked close-on-exec. The
  // copy dup2 puts on descriptor 1 has no such mark, which is how children get /dev/null.
  fcntl(own, F_SETFD, FD_CLOEXEC);
  out = fdopen(own, "w");
  dup2(nowhere, STDOUT_FILENO);
  close(nowhere);
}

void DisableCoreFiles() {
  rlimit none{0, 0};
  // The hard limit drops too, so an unprivileged child cannot raise it again.
  setrlimit(RLIMIT_CORE, &none);
}

}  // namespace zrv::bench
