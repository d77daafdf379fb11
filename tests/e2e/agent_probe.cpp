// The agent with the per-user pipe's user name taken from ZRV_PROBE_USER: lets the tests drive
// start-up into its failure paths (an over-long name) with the real program's code.
#include <cstdlib>
#include <string>

#include "agent/agent.h"

namespace {

std::string ProbeUser() {
  const char* name = std::getenv("ZRV_PROBE_USER");
  return name != nullptr ? name : "";
}

}  // namespace

int main() { zrv::agent::RunWithPipeUserForTesting(ProbeUser); }
