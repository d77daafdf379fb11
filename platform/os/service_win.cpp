// Windows: the agent runs from the per-user Run key, not under a service manager; nothing to
// report.
#include "platform/os/service.h"

namespace zrv::os {

void ServiceReady() {}
void ServiceStatus(const std::string&) {}
void ServiceStopping() {}
void ServiceLeaving(const std::string&) {}

}  // namespace zrv::os
