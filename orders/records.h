// The binary records that cross the agent's boundary: the launch order (TRunAsInfo) from the
// RunAs server and the alarm block (TAlarmBlock) handed to the notifier on the per-user pipe,
// plus the 4-byte alarm request. Little-endian and packed, on every platform; the tools and
// tests use this header too, so the peers and the agent agree by construction.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zrv {

static_assert(std::endian::native == std::endian::little,
              "the records are laid out in the machine's byte order, which must be little-endian");

inline constexpr std::size_t kRunAsInfoSize = 17669;
inline constexpr std::size_t kAlarmBlockSize = 2312;
// Receive buffers: orders and alarm requests, control messages.
inline constexpr std::size_t kOrderBufferSize = 32768;
inline constexpr std::size_t kControlBufferSize = 4096;

#pragma pack(push, 1)

// A launch order. Fields are reached through the functions below or memcpy, never through
// pointers to the multi-byte members (they are unaligned).
struct TRunAsInfo {
  char Head[256];          // carried with the order, never read
  char CommandLine[1024];  // NUL-terminated within its width when shorter
  std::uint8_t HasAlarm;   // 0 false, anything else true
  std::int32_t AlarmSize;  // meaningful bytes at the start of AlarmData
  std::uint8_t AlarmData[16384];
};

// The alarm block a notifier receives.
struct TAlarmBlock {
  char AlarmName[256];  // NUL-terminated within its width when shorter
  std::uint8_t Details[2052];
  std::uint32_t LauncherId;  // stamped by the agent before the block is registered
};

#pragma pack(pop)

static_assert(offsetof(TRunAsInfo, Head) == 0);
static_assert(offsetof(TRunAsInfo, CommandLine) == 256);
static_assert(offsetof(TRunAsInfo, HasAlarm) == 1280);
static_assert(offsetof(TRunAsInfo, AlarmSize) == 1281);
static_assert(offsetof(TRunAsInfo, AlarmData) == 1285);
static_assert(sizeof(TRunAsInfo) == kRunAsInfoSize);
static_assert(offsetof(TAlarmBlock, AlarmName) == 0);
static_assert(offsetof(TAlarmBlock, Details) == 256);
static_assert(offsetof(TAlarmBlock, LauncherId) == 2308);
static_assert(sizeof(TAlarmBlock) == kAlarmBlockSize);

// Lays `size` bytes over a zero-filled order: shorter messages leave the rest zero, bytes past
// kRunAsInfoSize are ignored. `data` may be null when `size` is 0.
TRunAsInfo DecodeRunAsInfo(const void* data, std::size_t size);

// A fresh block holding the first AlarmSize bytes of AlarmData (at most kAlarmBlockSize; zero or
// less copies nothing); every other byte is zero.
TAlarmBlock MakeAlarmBlock(const TRunAsInfo& info);

bool HasAlarm(const TRunAsInfo& info);
std::int32_t AlarmSize(const TRunAsInfo& info);
// The bytes of CommandLine up to the first NUL, at most 1024.
std::string CommandLineText(const TRunAsInfo& info);
// The bytes of AlarmName up to the first NUL, at most 256.
std::string AlarmNameText(const TAlarmBlock& block);

std::uint32_t LauncherIdOf(const TAlarmBlock& block);
void SetLauncherId(TAlarmBlock& block, std::uint32_t id);

// The 4-byte little-endian launcher id at the start of a request; fewer bytes read as
// zero-padded, further bytes are ignored.
std::uint32_t DecodeAlarmRequest(const void* data, std::size_t size);
std::vector<std::uint8_t> EncodeAlarmRequest(std::uint32_t launcherId);

// Whole messages as the RunAs server sends them (kRunAsInfoSize bytes). Text longer than its
// field is cut to the field's width (then without terminator); details longer than the block's
// details are cut.
std::vector<std::uint8_t> EncodeAlarmOrder(std::string_view alarmName, std::string_view commandLine,
                                           const std::vector<std::uint8_t>& details);
std::vector<std::uint8_t> EncodeCommandOrder(std::string_view commandLine);

// A whole alarm block message (kAlarmBlockSize bytes) and its reading (a message of another
// size gives false).
std::vector<std::uint8_t> EncodeAlarmBlock(const TAlarmBlock& block);
bool DecodeAlarmBlock(const void* data, std::size_t size, TAlarmBlock& block);

}  // namespace zrv
