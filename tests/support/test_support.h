// Helpers shared by the tests of both platforms. Every wait in a test takes its deadline from
// here, so slow machines (Wine, sanitizers) are handled in one place.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/env.h"

namespace zrv::test {

// Upper bound for anything a test waits for; never a timed assertion of speed.
constexpr std::chrono::milliseconds kWaitLimit{20000};

// Runs the main thread's message processing until `done` holds or `limit` passes.
// Returns the last value of `done`.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kWaitLimit);

// Runs the main thread's message processing for `span`.
void PumpFor(std::chrono::milliseconds span);

// Polls `done` every 20 ms, processing no messages, until it holds or the test wait limit passes.
// Returns the last value of `done`.
bool WaitUntil(const std::function<bool()>& done);

// Whether this process runs under Wine: a Windows build whose ntdll exports wine_get_version (a
// run-time check: the same program runs on Windows itself). False on Linux. The one such check of
// the tests; what only Windows itself can show skips with it (windows_native_win.h).
bool UnderWine();

// Directory holding the built programs (ZRVAgent, Kestrone.exe, tools), with a trailing separator.
std::string BinDir();

// A name unique to this process and call, for pipes that must not collide between tests.
std::string UniqueName(const std::string& prefix);

// Records the test program's own file name (test_main does it from argv[0]).
void SetProgramPath(const std::string& argv0);

// Command line that runs this test program as a child that creates `markerPath` and writes
// `args` (one per line) into it. The program path is quoted for the platform's rules.
std::string TouchCommandLine(const std::string& markerPath, const std::string& args = "",
                             int delayMs = 0);

// A fresh path in the system's temporary directory (nothing created), unique to this call.
std::string TempPath(const std::string& name);

// The lines of a text file (without line breaks); empty when it does not exist.
std::vector<std::string> ReadLines(const std::string& path);

// Removes a file if it exists.
void RemoveFile(const std::string& path);

}  // namespace zrv::test
