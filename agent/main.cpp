// ZRVAgent: the RunAs agent of one logon session. It takes no command-line options.
#include "agent/agent.h"
#include "platform/os/process.h"

int main() {
  // A trace line written to a standard error whose reader has gone must not end the agent.
  zrv::os::IgnoreBrokenPipes();
  zrv::agent::Run();
}
