#include "tests/support/hostile_messages.h"

#include <cstring>
#include <random>

namespace zrv::test {

void Put32(TMessage& message, std::size_t at, std::uint32_t value) {
  if (message.size() < at + 4) message.resize(at + 4);
  const std::uint8_t bytes[4] = {
      static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
      static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  std::memcpy(&message[at], bytes, 4);
}

std::vector<TMessage> EveryLength(std::uint8_t fill, std::optional<std::uint8_t> first) {
  std::vector<TMessage> messages;
  for (std::size_t length : kHostileLengths) {
    TMessage message(length, fill);
    if (first && length > 0) message[0] = *first;
    messages.push_back(std::move(message));
  }
  return messages;
}

std::vector<TMessage> EveryLengthAndFill() {
  std::vector<TMessage> all;
  for (std::size_t length : kHostileLengths)
    for (std::uint8_t fill : kHostileFills) all.emplace_back(length, fill);
  return all;
}

std::vector<TMessage> EdgeValuesAt(std::size_t field, std::uint8_t fill,
                                   std::optional<std::uint8_t> first) {
  std::vector<TMessage> messages;
  for (std::uint32_t value : kEdgeValues) {
    TMessage message(field, fill);
    if (first && !message.empty()) message[0] = *first;
    Put32(message, field, value);
    messages.push_back(std::move(message));
  }
  return messages;
}

std::vector<TMessage> RandomMessages(std::uint32_t seed, std::size_t count, std::size_t minLength,
                                     std::size_t maxLength, std::optional<std::uint8_t> first) {
  std::mt19937 generator(seed);
  std::vector<TMessage> messages;
  for (std::size_t i = 0; i < count; ++i) {
    TMessage message(minLength + generator() % (maxLength - minLength + 1));
    for (auto& byte : message) byte = static_cast<std::uint8_t>(generator());
    if (first && !message.empty()) message[0] = *first;
    messages.push_back(std::move(message));
  }
  return messages;
}

std::vector<TMessage> HostileMessages(std::uint8_t fill, std::optional<std::uint8_t> first,
                                      std::size_t field, std::size_t random, std::uint32_t seed) {
  std::vector<TMessage> messages = EveryLength(fill, first);
  for (TMessage& message : EdgeValuesAt(field, fill, first)) messages.push_back(std::move(message));
  for (TMessage& message : RandomMessages(seed, random, 1, 20000, first))
    messages.push_back(std::move(message));
  return messages;
}

}  // namespace zrv::test
