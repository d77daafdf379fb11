// The floor the agent's idle cost is measured against: a bare program that, like the agent's
// upkeep loop with no RunAs server, makes two failed connection attempts per pass with the raw
// calls and sleeps 50 ms. It runs until it is killed.
#include <chrono>
#include <thread>

#include "orders/pipe_names.h"
#include "tests/support/raw_peer.h"

int main() {
  for (;;) {
    zrv::test::RawConnectOnce(zrv::kRunAsPipe, zrv::TPipePlace::Server);
    zrv::test::RawConnectOnce(zrv::kAgentControlPipe, zrv::TPipePlace::Server);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
