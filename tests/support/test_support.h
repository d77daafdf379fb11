// Helpers shared by the tests of both platforms. Every wait in a test takes its deadline from
// here, so slow machines (Wine, sanitizers) are handled in one place.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace zrv::test {

// Upper bound for anything a test waits for; never a timed assertion of speed.
constexpr std::chrono::milliseconds kWaitLimit{20000};

// Runs the main thread's message processing until `done` holds or `limit` passes.
// Returns the last value of `done`.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kWaitLimit);

// Runs the main thread's message processing for `span`.
void PumpFor(std::chrono::milliseconds span);

// Directory holding the built programs (ZRVAgent, Kestrone.exe, tools), with a trailing separator.
std::string BinDir();

// A name unique to this process and call, for pipes that must not collide between tests.
std::string UniqueName(const std::string& prefix);

}  // namespace zrv::test
