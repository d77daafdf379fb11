// Trace lines. Every notable event composes "event text (" + user name + ")" and hands it to
// WriteTrace. Where the line goes is the trace sink's choice, read from ZRV_TRACE at each line:
// unset or empty, the line is discarded; "-", standard error; anything else, a file path to which
// the line is appended with one write (concurrent writers never interleave inside a line; Linux:
// only a regular file of the user's own, never through a symbolic link, created readable by the
// user alone; os::AppendToFile).
// A line carries outside text (alarm names, exception messages, the user name): every control
// character in it (a byte below 0x20, and 0x7F) is written as "\xHH", two upper-case hex digits,
// so that one event is always one line. Nothing else of a line is changed.
// Thread-safe, stateless: called from the main thread and every launcher thread.
#pragma once

#include <string>

namespace zrv {

// Takes one complete trace line (without line break).
void WriteTrace(const std::string& line);

// Composes and writes a line: `eventText` (which ends with an opening parenthesis) followed by
// the user name and ")". The user name is asked for afresh, and only when the line goes
// somewhere: with traces off no event waits for the system's account database.
void Trace(const std::string& eventText);

// Seam, for tests only: what Trace asks for the user name (null: CurrentUserName, the default).
void SetTraceUserNameForTesting(std::string (*userName)());

}  // namespace zrv
