// Hostile messages for each message handler, built here rather than stored: every awkward length,
// every 4-byte field at its edge values, text without terminator and random bytes, all run
// through the fuzzers' entry points and their rules.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "fuzz/fuzz_entries.h"
#include "orders/records.h"

namespace zrv::fuzz {
namespace {

using TMessage = std::vector<std::uint8_t>;

const std::size_t kLengths[] = {0, 1, 3, 4, 5, 1281, 17668, 17669, 17670, 32768, 65536, 1 << 20};
const std::uint32_t kEdgeValues[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
const std::uint8_t kFills[] = {0x00, 0x01, 0xFF, '/'};

void Put32(TMessage& message, std::size_t at, std::uint32_t value) {
  if (message.size() < at + 4) message.resize(at + 4);
  std::memcpy(&message[at], &value, 4);
}

void RunAll(void (*entry)(const std::uint8_t*, std::size_t), const std::vector<TMessage>& all) {
  for (const TMessage& message : all) {
    try {
      entry(message.data(), message.size());
    } catch (const TBrokenRule& broken) {
      ADD_FAILURE() << message.size() << " bytes, first " << (message.empty() ? -1 : message[0])
                    << ": " << broken.what();
    }
  }
}

std::vector<TMessage> EveryLengthAndFill() {
  std::vector<TMessage> all;
  for (std::size_t length : kLengths)
    for (std::uint8_t fill : kFills) all.emplace_back(length, fill);
  return all;
}

std::vector<TMessage> RandomMessages(std::uint32_t seed, std::size_t count) {
  std::mt19937 generator(seed);
  std::vector<TMessage> all;
  for (std::size_t i = 0; i < count; ++i) {
    TMessage message(generator() % 40000);
    for (auto& byte : message) byte = static_cast<std::uint8_t>(generator());
    all.push_back(std::move(message));
  }
  return all;
}

TEST(HostileTable, LaunchOrders) {
  std::vector<TMessage> all = EveryLengthAndFill();
  for (std::uint8_t hasAlarm : {0, 1, 2, 0xFF}) {
    for (std::uint32_t size : kEdgeValues) {
      TMessage order(kRunAsInfoSize, 'n');  // alarm name and command line without terminator
      order[offsetof(TRunAsInfo, HasAlarm)] = hasAlarm;
      Put32(order, offsetof(TRunAsInfo, AlarmSize), size);
      Put32(order, offsetof(TRunAsInfo, AlarmData) + offsetof(TAlarmBlock, LauncherId), size);
      all.push_back(order);
    }
  }
  for (TMessage& message : RandomMessages(1, 60)) all.push_back(std::move(message));
  RunAll(LaunchOrder, all);
}

TEST(HostileTable, ControlMessages) {
  std::vector<TMessage> all = EveryLengthAndFill();
  for (std::uint32_t value : kEdgeValues) {
    TMessage message;
    Put32(message, 0, value);
    all.push_back(message);
  }
  for (TMessage& message : RandomMessages(2, 60)) all.push_back(std::move(message));
  RunAll(ControlMessage, all);
}

TEST(HostileTable, AlarmRequests) {
  std::vector<TMessage> all = EveryLengthAndFill();
  for (std::uint32_t value : kEdgeValues) {
    for (std::size_t length : {4, 5, 4096}) {
      for (std::uint8_t last : {0, 1}) {  // the entry holds the asked id for an even last byte
        TMessage message(length, last);
        Put32(message, 0, value);
        if (length > 4) message.back() = last;
        all.push_back(message);
      }
    }
  }
  for (TMessage& message : RandomMessages(3, 200)) all.push_back(std::move(message));
  RunAll(AlarmRequest, all);
}

TEST(HostileTable, CommandLines) {
  std::vector<TMessage> all = EveryLengthAndFill();
  const std::string alphabet = " \t\n'\"\\$`ab";
  std::mt19937 generator(4);
  for (int i = 0; i < 500; ++i) {
    TMessage line(generator() % 64);
    for (auto& byte : line)
      byte = static_cast<std::uint8_t>(alphabet[generator() % alphabet.size()]);
    all.push_back(std::move(line));
  }
  RunAll(CommandLine, all);
}

}  // namespace
}  // namespace zrv::fuzz
