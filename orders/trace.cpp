/*
 * Trace completes the text and WriteTrace delivers it; the user name is looked up before the sink
 * is checked, even for a line that is then discarded.
 */
#include "orders/trace.h"

#include <cstdlib>

#include "common/ZRVCommon.h"
#include "platform/app/output.h"
#include "platform/os/files.h"

namespace zrv {

void WriteTrace(const std::string& line) {
  const char* sink = std::getenv("ZRV_TRACE");
  if (sink == nullptr || *sink == '\0') return;
  std::string whole = line + "\n";
  if (std::string(sink) == "-") {
    WriteToStdErr(whole);
  } else {
    os::AppendToFile(sink, whole);
  }
}

void Trace(const std::string& eventText) { WriteTrace(eventText + CurrentUserName() + ")"); }

}  // namespace zrv
