#include "orders/trace.h"

#include <atomic>
#include <cstdlib>

#include "common/ZRVCommon.h"
#include "platform/app/output.h"
#include "platform/os/env.h"
#include "platform/os/files.h"

namespace zrv {

namespace {

// Where Trace takes the user name from: CurrentUserName unless a test has set another.
std::atomic<std::string (*)()> traceUserName{&CurrentUserName};

// ZRV_TRACE as it stands now; empty when traces are off (unset or empty).
std::string TraceSink() { return os::EnvText("ZRV_TRACE"); }

bool IsControlCharacter(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The line as it is written: each control character as "\xHH", then the line break.
std::string WrittenLine(const std::string& line) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string written;
  written.reserve(line.size() + 1);
  for (char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (!IsControlCharacter(byte)) {
      written += c;
      continue;
    }
    written += "\\x";
    written += kHex[byte >> 4];
    written += kHex[byte & 0x0F];
  }
  written += '\n';
  return written;
}

// Writes `line` to `sink` (a ZRV_TRACE value that is not empty).
void WriteTo(const std::string& sink, const std::string& line) {
  const std::string written = WrittenLine(line);
  if (sink == "-") {
    WriteToStdErr(written);
  } else {
    os::AppendToFile(sink, written);
  }
}

}  // namespace

void WriteTrace(const std::string& line) {
  const std::string sink = TraceSink();
  if (!sink.empty()) WriteTo(sink, line);
}

void Trace(const std::string& eventText) {
  const std::string sink = TraceSink();
  if (sink.empty()) return;  // nothing is written: the name is not asked for
  WriteTo(sink, eventText + traceUserName.load()() + ")");
}

void SetTraceUserNameForTesting(std::string (*userName)()) {
  traceUserName.store(userName != nullptr ? userName : &CurrentUserName);
}

}  // namespace zrv
