// Windows: the RunAs server's pipes are \\.\pipe\N, which has no directory (env.h).
#include "tests/support/env.h"

namespace zrv::test {

void UseOwnServerPipeDir() {}

}  // namespace zrv::test
