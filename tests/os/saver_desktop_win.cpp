// Windows has no screen saver service to start: the display wakes through the system's call.
#include "tests/os/saver_desktop.h"

namespace zrv::test {

std::unique_ptr<TSaverDesktop> TSaverDesktop::Start(TSaver, const std::string&,
                                                    std::string& whyNot) {
  whyNot =
      "Windows: the display wakes through SetThreadExecutionState; there is no screen saver "
      "service to start";
  return nullptr;
}

}  // namespace zrv::test
