// Test entry point: the test runner's thread is the application's main thread.
#include <gtest/gtest.h>

#include "platform/app/app.h"

int main(int argc, char** argv) {
  zrv::Application().Initialize();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
