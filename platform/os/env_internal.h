// The lock every environment read and change holds (platform/os/env.h), for the backends.
#pragma once

#include "platform/base/mutex.h"

namespace zrv::os::internal {

TMutex& EnvMutex();

}  // namespace zrv::os::internal
