// Test entry point: the test runner's thread is the application's main thread.
// Every test program can also serve as a small child program for the tests:
//   --touch=<path>  creates the file <path> (and writes its arguments into it), exits 0.
//   --touch-after=<ms> --touch=<path> ...  the same, after sleeping <ms> milliseconds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/app/app.h"
#include "tests/support/env.h"
#include "tests/support/leak_check.h"
#include "tests/support/test_support.h"

int main(int argc, char** argv) {
  if (argc >= 3 && std::strncmp(argv[1], "--touch-after=", 14) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[1] + 14)));
    ++argv;
    --argc;
  }
  if (argc >= 2 && std::strncmp(argv[1], "--touch=", 8) == 0) {
    std::ofstream out(argv[1] + 8, std::ios::binary);
    for (int i = 2; i < argc; ++i) out << argv[i] << "\n";
    return 0;
  }
  zrv::test::SetProgramPath(argv[0]);
  zrv::test::UseOwnServerPipeDir();
  zrv::Application().Initialize();
  testing::InitGoogleTest(&argc, argv);
  zrv::test::InstallLeakCheckIfAsked();
  return RUN_ALL_TESTS();
}
