/*
 * Converts between raw message bytes and the launch order, the alarm block and the launcher id.
 * DecodeRunAsInfo, MakeAlarmBlock and DecodeAlarmRequest start from zero and copy no more than
 * source and target both hold, so a short or long message overruns neither; DecodeAlarmBlock
 * insists on the exact size instead. The order encoders fill a zeroed record, so bytes they leave
 * unset go out as zero, not as stack leftovers. No function keeps state between calls.
 */
#include "orders/records.h"

#include <algorithm>
#include <cstring>

namespace zrv {

namespace {

// Text of a fixed field: its bytes up to the first NUL, at most the field's width.
std::string FieldText(const char* field, std::size_t width) {
  // The search stops at the field's width because a completely filled field has no terminator, and
  // an unbounded search would run on into the next field.
  const void* nul = std::memchr(field, '\0', width);
  std::size_t length = nul != nullptr ? static_cast<const char*>(nul) - field : width;
  return std::string(field, length);
}

void PutText(char* field, std::size_t width, std::string_view text) {
  // An empty view may carry a null pointer, which memcpy must not receive even for zero bytes. No
  // terminator is written: the caller must have zeroed the field.
  if (!text.empty()) std::memcpy(field, text.data(), std::min(width, text.size()));
}

std::vector<std::uint8_t> OrderBytes(const TRunAsInfo& info) {
  const auto* first = reinterpret_cast<const std::uint8_t*>(&info);
  return std::vector<std::uint8_t>(first, first + sizeof info);
}

}  // namespace

TRunAsInfo DecodeRunAsInfo(const void* data, std::size_t size) {
  TRunAsInfo info;
  std::memset(&info, 0, sizeof info);
  if (data != nullptr && size > 0) std::memcpy(&info, data, std::min(size, sizeof info));
  return info;
}

TAlarmBlock MakeAlarmBlock(const TRunAsInfo& info) {
  TAlarmBlock block;
  std::memset(&block, 0, sizeof block);
  std::int32_t size = AlarmSize(info);
  // Tested while still signed: -1 cast to size_t would be huge, and min would then copy a whole
  // block. A size of 5000 copies 2312 bytes, well inside AlarmData's 16384.
  if (size > 0) {
    std::size_t count = std::min(static_cast<std::size_t>(size), sizeof block);
    std::memcpy(&block, info.AlarmData, count);
  }
  return block;
}

bool HasAlarm(const TRunAsInfo& info) { return info.HasAlarm != 0; }

std::int32_t AlarmSize(const TRunAsInfo& info) {
  std::int32_t size;
  // The field sits at odd offset 1281, so it is copied out bytewise rather than read through an
  // int pointer.
  std::memcpy(&size, reinterpret_cast<const char*>(&info) + offsetof(TRunAsInfo, AlarmSize),
              sizeof size);
  return size;
}

std::string CommandLineText(const TRunAsInfo& info) {
  return FieldText(info.CommandLine, sizeof info.CommandLine);
}

std::string AlarmNameText(const TAlarmBlock& block) {
  return FieldText(block.AlarmName, sizeof block.AlarmName);
}

std::uint32_t LauncherIdOf(const TAlarmBlock& block) {
  std::uint32_t id;
  std::memcpy(&id, reinterpret_cast<const char*>(&block) + offsetof(TAlarmBlock, LauncherId),
              sizeof id);
  return id;
}

void SetLauncherId(TAlarmBlock& block, std::uint32_t id) {
  std::memcpy(reinterpret_cast<char*>(&block) + offsetof(TAlarmBlock, LauncherId), &id, sizeof id);
}

std::uint32_t DecodeAlarmRequest(const void* data, std::size_t size) {
  std::uint32_t id = 0;
  if (data != nullptr && size > 0) std::memcpy(&id, data, std::min(size, sizeof id));
  return id;
}

std::vector<std::uint8_t> EncodeAlarmRequest(std::uint32_t launcherId) {
  std::vector<std::uint8_t> bytes(sizeof launcherId);
  std::memcpy(bytes.data(), &launcherId, sizeof launcherId);
  return bytes;
}

std::vector<std::uint8_t> EncodeAlarmOrder(std::string_view alarmName, std::string_view commandLine,
                                           const std::vector<std::uint8_t>& details) {
  TAlarmBlock block;
  std::memset(&block, 0, sizeof block);
  PutText(block.AlarmName, sizeof block.AlarmName, alarmName);
  if (!details.empty()) {
    // The cut at 2052 bytes keeps long details from spilling into LauncherId, which stays 0 here.
    std::memcpy(block.Details, details.data(), std::min(details.size(), sizeof block.Details));
  }

  TRunAsInfo info = DecodeRunAsInfo(nullptr, 0);
  PutText(info.CommandLine, sizeof info.CommandLine, commandLine);
  info.HasAlarm = 1;
  const std::int32_t size = static_cast<std::int32_t>(sizeof block);
  std::memcpy(reinterpret_cast<char*>(&info) + offsetof(TRunAsInfo, AlarmSize), &size, sizeof size);
  std::memcpy(info.AlarmData, &block, sizeof block);
  return OrderBytes(info);
}

std::vector<std::uint8_t> EncodeCommandOrder(std::string_view commandLine) {
  // HasAlarm and AlarmSize keep the blank order's zeros, which marks an order without an alarm.
  TRunAsInfo info = DecodeRunAsInfo(nullptr, 0);
  PutText(info.CommandLine, sizeof info.CommandLine, commandLine);
  return OrderBytes(info);
}

std::vector<std::uint8_t> EncodeAlarmBlock(const TAlarmBlock& block) {
  const auto* first = reinterpret_cast<const std::uint8_t*>(&block);
  return std::vector<std::uint8_t>(first, first + sizeof block);
}

bool DecodeAlarmBlock(const void* data, std::size_t size, TAlarmBlock& block) {
  // On false, `block` is left untouched.
  if (data == nullptr || size != sizeof block) return false;
  std::memcpy(&block, data, sizeof block);
  return true;
}

}  // namespace zrv
