// Standard error output that concurrent writers never interleave inside a call: one system
// write per call. Failures are ignored: output is best effort.
#pragma once

#include <string>

namespace zrv {

// Writes `text` to standard error with one write.
void WriteToStdErr(const std::string& text);

}  // namespace zrv
