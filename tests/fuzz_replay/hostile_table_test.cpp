// Hostile messages for each message handler (tests/support/hostile_messages.h): every awkward
// length, every 4-byte field at its edge values, text without terminator and random bytes, all
// run through the fuzzers' entry points and their rules.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "fuzz/fuzz_entries.h"
#include "orders/records.h"
#include "tests/support/hostile_messages.h"

namespace zrv::fuzz {
namespace {

using test::EveryLengthAndFill;
using test::kEdgeValues;
using test::Put32;
using test::TMessage;

// Random messages of 0 to 39999 bytes.
std::vector<TMessage> RandomMessages(std::uint32_t seed, std::size_t count) {
  return test::RandomMessages(seed, count, 0, 39999);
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
