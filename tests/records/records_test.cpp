#include "orders/records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace zrv {
namespace {

// A message whose byte i is (i * 7 + 1) mod 251: no zero in the text fields' first bytes, and
// every position distinguishable from its neighbours.
std::vector<std::uint8_t> Pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + 1) % 251);
  return bytes;
}

std::vector<std::uint8_t> Bytes(const TRunAsInfo& info) {
  const auto* first = reinterpret_cast<const std::uint8_t*>(&info);
  return std::vector<std::uint8_t>(first, first + sizeof info);
}

TEST(RecordsTest, DecodingLaysTheMessageOverAZeroFilledOrder) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1281}, kRunAsInfoSize,
                           kRunAsInfoSize + 1, kOrderBufferSize}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> message = Pattern(size);
    std::vector<std::uint8_t> decoded = Bytes(DecodeRunAsInfo(message.data(), message.size()));
    ASSERT_EQ(decoded.size(), kRunAsInfoSize);
    for (std::size_t i = 0; i < kRunAsInfoSize; ++i) {
      std::uint8_t expected = i < size ? message[i] : 0;
      ASSERT_EQ(decoded[i], expected) << "byte " << i;
    }
  }
}

TEST(RecordsTest, ShortOrderHasNoAlarmData) {
  std::vector<std::uint8_t> message = Pattern(1281);
  TRunAsInfo info = DecodeRunAsInfo(message.data(), message.size());
  EXPECT_EQ(AlarmSize(info), 0);
  TAlarmBlock block = MakeAlarmBlock(info);
  EXPECT_EQ(AlarmNameText(block), "");
  EXPECT_EQ(LauncherIdOf(block), 0u);
}

TEST(RecordsTest, FullOrderFillsEveryField) {
  std::vector<std::uint8_t> message = Pattern(kRunAsInfoSize);
  TRunAsInfo info = DecodeRunAsInfo(message.data(), message.size());
  std::int32_t size;
  std::memcpy(&size, message.data() + 1281, 4);
  EXPECT_EQ(AlarmSize(info), size);
  EXPECT_EQ(info.HasAlarm, message[1280]);
  EXPECT_EQ(static_cast<std::uint8_t>(info.AlarmData[16383]), message[kRunAsInfoSize - 1]);
}

TEST(RecordsTest, AlarmBlockTakesAtMostAlarmSizeBytes) {
  struct TCase {
    std::int32_t alarmSize;
    std::size_t copied;
  };
  const TCase cases[] = {{-1, 0},      {INT32_MIN, 0}, {0, 0},       {1, 1},
                         {2311, 2311}, {2312, 2312},   {2313, 2312}, {16385, 2312}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.alarmSize);
    std::vector<std::uint8_t> message = Pattern(kRunAsInfoSize);
    std::memcpy(message.data() + 1281, &c.alarmSize, 4);
    TAlarmBlock block = MakeAlarmBlock(DecodeRunAsInfo(message.data(), message.size()));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&block);
    for (std::size_t i = 0; i < kAlarmBlockSize; ++i) {
      std::uint8_t expected = i < c.copied ? message[1285 + i] : 0;
      ASSERT_EQ(bytes[i], expected) << "byte " << i;
    }
  }
}

TEST(RecordsTest, AnyNonZeroHasAlarmByteIsTrue) {
  for (std::uint8_t value : {0, 1, 2, 255}) {
    std::vector<std::uint8_t> message(1281, 0);
    message[1280] = value;
    EXPECT_EQ(HasAlarm(DecodeRunAsInfo(message.data(), message.size())), value != 0) << +value;
  }
}

TEST(RecordsTest, TextFieldsEndAtTheFirstNulOrTheirWidth) {
  std::vector<std::uint8_t> message(kRunAsInfoSize, 'x');
  TRunAsInfo full = DecodeRunAsInfo(message.data(), message.size());
  EXPECT_EQ(CommandLineText(full), std::string(1024, 'x'));
  // AlarmSize reads 0x78787878, so the whole block is copied from AlarmData.
  EXPECT_EQ(AlarmNameText(MakeAlarmBlock(full)), std::string(256, 'x'));
  message[256 + 5] = 0;
  EXPECT_EQ(CommandLineText(DecodeRunAsInfo(message.data(), message.size())), "xxxxx");

  TAlarmBlock block;
  std::memset(&block, 'n', sizeof block);
  EXPECT_EQ(AlarmNameText(block), std::string(256, 'n'));
  block.AlarmName[3] = 0;
  EXPECT_EQ(AlarmNameText(block), "nnn");
}

TEST(RecordsTest, AlarmRequestIsLittleEndianAndZeroPadded) {
  const std::uint8_t bytes[] = {0x05, 0x00, 0x00, 0x80, 0xff};
  struct TCase {
    std::size_t size;
    std::uint32_t id;
  };
  const TCase cases[] = {{0, 0}, {1, 5}, {2, 5}, {3, 5}, {4, 0x80000005u}, {5, 0x80000005u}};
  for (const TCase& c : cases) EXPECT_EQ(DecodeAlarmRequest(bytes, c.size), c.id) << c.size;
  const std::uint8_t two[] = {0x05, 0x00};
  EXPECT_EQ(DecodeAlarmRequest(two, sizeof two), 5u);
  EXPECT_EQ(DecodeAlarmRequest(nullptr, 0), 0u);
  std::vector<std::uint8_t> encoded = EncodeAlarmRequest(0x01020304u);
  EXPECT_EQ(encoded, (std::vector<std::uint8_t>{0x04, 0x03, 0x02, 0x01}));
}

TEST(RecordsTest, EncodedOrdersDecodeToWhatWasPutIn) {
  std::vector<std::uint8_t> details = {1, 2, 3};
  std::vector<std::uint8_t> alarm = EncodeAlarmOrder("Wake up", "x /remind", details);
  ASSERT_EQ(alarm.size(), kRunAsInfoSize);
  TRunAsInfo info = DecodeRunAsInfo(alarm.data(), alarm.size());
  EXPECT_TRUE(HasAlarm(info));
  EXPECT_EQ(AlarmSize(info), static_cast<std::int32_t>(kAlarmBlockSize));
  EXPECT_EQ(CommandLineText(info), "x /remind");
  TAlarmBlock block = MakeAlarmBlock(info);
  EXPECT_EQ(AlarmNameText(block), "Wake up");
  EXPECT_EQ(block.Details[2], 3);
  EXPECT_EQ(block.Details[3], 0);

  std::vector<std::uint8_t> command = EncodeCommandOrder(std::string(2000, 'c'));
  TRunAsInfo commandInfo = DecodeRunAsInfo(command.data(), command.size());
  EXPECT_FALSE(HasAlarm(commandInfo));
  EXPECT_EQ(CommandLineText(commandInfo), std::string(1024, 'c'));
  EXPECT_EQ(AlarmSize(commandInfo), 0);
}

TEST(RecordsTest, AlarmBlockCarriesItsLauncherIdLittleEndian) {
  TAlarmBlock block = MakeAlarmBlock(DecodeRunAsInfo(nullptr, 0));
  SetLauncherId(block, 0x0a0b0c0du);
  std::vector<std::uint8_t> bytes = EncodeAlarmBlock(block);
  ASSERT_EQ(bytes.size(), kAlarmBlockSize);
  EXPECT_EQ(bytes[2308], 0x0d);
  EXPECT_EQ(bytes[2311], 0x0a);
  TAlarmBlock back;
  ASSERT_TRUE(DecodeAlarmBlock(bytes.data(), bytes.size(), back));
  EXPECT_EQ(LauncherIdOf(back), 0x0a0b0c0du);
  EXPECT_FALSE(DecodeAlarmBlock(bytes.data(), bytes.size() - 1, back));
}

}  // namespace
}  // namespace zrv
