// The environment as a table, for starting a child with a changed copy (Linux).
#pragma once

#include <string>
#include <vector>

namespace zrv::os {

// Every "NAME=value" entry of the process's environment, in its order.
std::vector<std::string> EnvEntries();

}  // namespace zrv::os
