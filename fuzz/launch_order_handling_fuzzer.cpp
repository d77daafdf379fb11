// libFuzzer target: fuzz/fuzz_entries.h, LaunchOrderHandling.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zrv::fuzz::LaunchOrderHandling(data, size);
  return 0;
}
