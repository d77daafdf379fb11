// The parts of the raw peers that do not depend on the platform.
#include "tests/support/raw_peer.h"

namespace zrv::test {

TMessage Pattern(std::size_t size, std::uint32_t seed) {
  TMessage message(size);
  std::uint32_t x = seed * 2654435761u + static_cast<std::uint32_t>(size) + 1;
  for (auto& byte : message) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = static_cast<std::uint8_t>(x);
  }
  return message;
}

}  // namespace zrv::test
