// What both pipe components share beyond their connections (connection.cpp): the exception they
// throw and the rule for pipe names. TPipeClient is in client.cpp, TPipeServer in server.cpp.
// Nothing here owns a resource or runs a thread.
#include "platform/pipes/pipes.h"

#include <utility>

#include "platform/base/compiler.h"

namespace zrv {

EPipeException::EPipeException(std::string message)
    : Exception(std::move(message), ZRV_RETURN_ADDRESS()) {}

bool IsValidPipeName(const std::string& name) {
  constexpr std::size_t kMaxPipeName = 63;
  return !name.empty() && name.size() <= kMaxPipeName && name.find('\\') == std::string::npos;
}

}  // namespace zrv
