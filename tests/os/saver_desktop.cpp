// What both platforms share of the private desktop: the savers' names.
#include "tests/os/saver_desktop.h"

namespace zrv::test {

const char* SaverName(TSaver saver) {
  switch (saver) {
    case TSaver::kXServer:
      return "XServerSaver";
    case TSaver::kDpms:
      return "Dpms";
    case TSaver::kMate:
      return "MateScreensaver";
    case TSaver::kXScreenSaver:
      return "XScreenSaver";
  }
  return "?";
}

}  // namespace zrv::test
