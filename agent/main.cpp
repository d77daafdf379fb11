// ZRVAgent: the RunAs agent of one logon session. It takes no command-line options.
#include "agent/agent.h"

int main() { zrv::agent::Run(); }
