// Windows: a client's check of a pipe's place before it opens the pipe (pipes_internal.h). Both
// places are the named pipe \\.\pipe\N of this machine, whose server is checked once the pipe is
// open (the pipe object's owner and DACL, pipes_win.cpp): nothing to check before.
#include "platform/pipes/pipes_internal.h"

namespace zrv::pipes_detail {

TFailure CheckPlace(const std::string& /*pipeName*/, TPipePlace /*place*/,
                    const std::string& /*account*/) {
  return {};
}

}  // namespace zrv::pipes_detail

namespace zrv::pipes_detail {

TPipeAddress ServerAddress(const std::string& pipeName, TPipePlace /*place*/) {
  return {"\\\\.\\pipe\\" + pipeName, ""};
}

}  // namespace zrv::pipes_detail
