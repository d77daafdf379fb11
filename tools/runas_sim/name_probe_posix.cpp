// Linux: the RunAs server's pipes are path sockets in $ZRV_RUNAS_DIR, each served under its lock
// (platform/os/places_posix.h): the name is taken while a live server holds that lock.
#include "platform/os/places_posix.h"
#include "tools/runas_sim/name_probe.h"

namespace runas_sim {

TNameState ProbePipeName(const std::string& name) {
  return zrv::os::ServingLockHeld(zrv::os::ServerPipePath(name)) ? TNameState::Taken
                                                                 : TNameState::Free;
}

}  // namespace runas_sim
