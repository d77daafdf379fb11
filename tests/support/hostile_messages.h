// Hostile messages, built rather than stored, for every test that feeds a message handler or a
// pipe what no honest peer sends: every awkward length, every 4-byte field at its edge values,
// text without terminator, random bytes. The same seed gives the same messages on every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zrv::test {

using TMessage = std::vector<std::uint8_t>;

// Lengths around every bound the wire formats have (4-byte request, 1281, 17669-byte order,
// 65535-byte broadcast) and well past them.
inline constexpr std::size_t kHostileLengths[] = {0,     1,     3,     4,     5,     1281,
                                                  17668, 17669, 17670, 32768, 65536, 1 << 20};
// The edge values of a 4-byte field, as signed and unsigned readers see them.
inline constexpr std::uint32_t kEdgeValues[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
// Fill bytes: zeros (empty text), a flag set, all bits set, a path separator.
inline constexpr std::uint8_t kHostileFills[] = {0x00, 0x01, 0xFF, '/'};

// Stores `value` little-endian at `at`, growing `message` when it is shorter.
void Put32(TMessage& message, std::size_t at, std::uint32_t value);

// One message of each hostile length filled with `fill`, `first` as the first byte when given.
std::vector<TMessage> EveryLength(std::uint8_t fill, std::optional<std::uint8_t> first = {});
// EveryLength for every fill of kHostileFills.
std::vector<TMessage> EveryLengthAndFill();
// For each edge value: a message of `field` bytes of `fill` (`first` first) with the value
// stored at `field`.
std::vector<TMessage> EdgeValuesAt(std::size_t field, std::uint8_t fill,
                                   std::optional<std::uint8_t> first = {});
// `count` messages of random length in [minLength, maxLength] and random content, `first` as the
// first byte of those that have one.
std::vector<TMessage> RandomMessages(std::uint32_t seed, std::size_t count, std::size_t minLength,
                                     std::size_t maxLength, std::optional<std::uint8_t> first = {});
// What one pipe of the agent gets in the hostile tests: EveryLength(fill, first),
// EdgeValuesAt(field, fill, first) and `random` RandomMessages of 1 to 20000 bytes.
std::vector<TMessage> HostileMessages(std::uint8_t fill, std::optional<std::uint8_t> first,
                                      std::size_t field, std::size_t random, std::uint32_t seed);

}  // namespace zrv::test
