// A check after every test of a program that no thread and no descriptor (Linux) or handle
// (Windows) the test started or opened outlived it. A test program asks for it once, at
// namespace scope:
//
//   ZRV_CHECK_LEAKS_AFTER_EACH_TEST();
//
// Before each test the process's resources are counted (tests/support/resources.h); after it the
// check waits, processing the main thread's messages, until they are back, at most kLeakWait
// (threads that are ending get that long to go), and otherwise fails the test naming what leaked.
// Threads the platform layer keeps for the whole process are started before the first count.
#pragma once

#include <chrono>

namespace zrv::test {

inline constexpr std::chrono::milliseconds kLeakWait{5000};

// Registers the check for every test of this program; test_main installs it. Returns true.
bool CheckLeaksAfterEachTest();
// test_main: installs the check when the program asked for it.
void InstallLeakCheckIfAsked();

}  // namespace zrv::test

#define ZRV_CHECK_LEAKS_AFTER_EACH_TEST() \
  [[maybe_unused]] static const bool zrvLeakCheckAsked = ::zrv::test::CheckLeaksAfterEachTest()
