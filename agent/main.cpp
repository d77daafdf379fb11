// ZRVAgent: the RunAs agent of one logon session. It takes no command-line options.
#include "agent/agent.h"
#include "platform/os/process.h"

#if defined(__SANITIZE_THREAD__)
// The exit order and the second-instance check end the process at once, leaving launcher
// threads behind on purpose; ThreadSanitizer would report them as leaked and change the exit
// code.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }
#endif

int main() {
  // A trace line written to a standard error whose reader has gone must not end the agent.
  zrv::os::IgnoreBrokenPipes();
  zrv::agent::Run();
}
