// Trace lines. Every notable event composes "event text (" + user name + ")" and hands it to
// WriteTrace. Where the line goes is the trace sink's choice, read from ZRV_TRACE at each line:
// unset or empty, the line is discarded; "-", standard error; anything else, a file path to which
// the line is appended with one write (concurrent writers never interleave inside a line).
// Thread-safe, stateless: called from the main thread and every launcher thread.
#pragma once

#include <string>

namespace zrv {

// Takes one complete trace line (without line break).
void WriteTrace(const std::string& line);

// Composes and writes a line: `eventText` (which ends with an opening parenthesis) followed by
// the user name, asked for afresh, and ")".
void Trace(const std::string& eventText);

}  // namespace zrv
