#include <unistd.h>

#include "platform/app/output.h"

namespace zrv {

void WriteToStdErr(const std::string& text) {
  ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

}  // namespace zrv
