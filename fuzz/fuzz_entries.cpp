#include "fuzz/fuzz_entries.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "launch/launcher.h"
#include "orders/DatMod.h"
#include "orders/records.h"
#include "platform/app/app.h"
#include "platform/os/cmdline.h"
#include "platform/os/env.h"
#include "platform/os/idle.h"
#include "platform/os/user.h"

namespace zrv::fuzz {

namespace {

// Upper bound for a stopped launcher to end; past it the input hangs the agent.
constexpr auto kLauncherEndLimit = std::chrono::seconds(10);
// A command-mode order's command line starts with this: a program no system has.
constexpr char kNoSuchProgram[] = "zrvfuzz_";
constexpr std::uint32_t kHeldIds[] = {0, 1, 1, 0xFFFFFFFFu};

void Require(bool rule, const std::string& what) {
  if (!rule) throw TBrokenRule(what);
}

void SetVariable(const char* name, const std::string& value) { os::SetEnvValue(name, value); }

// The hub every message handler runs on, with what it has done counted. `startLaunchers` false:
// the launchers an order makes are listed but never run.
struct THub {
  explicit THub(bool startLaunchers) {
    Require(!std::filesystem::exists(os::ExeDirectory() + "Kestrone.exe"),
            "the notifier must not be beside the fuzzed program: orders would start it");
    // Nothing can be found by name: neither order programs nor the shell's helpers.
    SetVariable("PATH", (std::filesystem::temp_directory_path() / "zrv-fuzz-no-such-dir").string());
    dm = std::make_unique<TDM>();
    dm->SetExitProcessForTesting([this] { ++exits; });
    dm->SetResetIdleTimersForTesting([this] { ++idleResets; });
    dm->LauncherSettings = TLauncherSettings{50, 0, 1};
    if (!startLaunchers) dm->SetRunLauncherForTesting([](TKestroneTestModeLauncher&) {});
  }
  std::unique_ptr<TDM> dm;
  int exits = 0;
  int idleResets = 0;
};

// Kept for the process: the fuzzer never ends them cleanly. One at a time: a hub made for the
// other kind of launch order replaces the one there is.
THub*& HubSlot() {
  static THub* hub = nullptr;
  return hub;
}
bool& HubStartsLaunchers() {
  static bool starts = true;
  return starts;
}

void ReleaseHubNow();

THub& Hub(bool startLaunchers = true) {
  if (HubSlot() != nullptr && HubStartsLaunchers() != startLaunchers) ReleaseHubNow();
  if (HubSlot() == nullptr) {
    HubSlot() = new THub(startLaunchers);
    HubStartsLaunchers() = startLaunchers;
  }
  return *HubSlot();
}

std::vector<TKestroneTestModeLauncher*> Launchers(TDM& dm) {
  TListLock lock(*dm.LauncherList);
  TList<TKestroneTestModeLauncher*>& list = lock.Items();
  std::vector<TKestroneTestModeLauncher*> all;
  for (std::size_t i = 0; i < list.Count(); ++i) all.push_back(list[i]);
  return all;
}

// Stops a launcher and waits for its end, serving its main-thread requests meanwhile. One whose
// body never ran (stopped before it began) would never be reaped: it leaves the list here.
void Stop(TDM& dm, TKestroneTestModeLauncher* launcher) {
  // Give the body a moment to begin, so that most inputs run it.
  Application().ProcessMessages();
  Application().WaitForRequest(std::chrono::milliseconds(1));
  launcher->Terminate();
  const auto deadline = std::chrono::steady_clock::now() + kLauncherEndLimit;
  while (!launcher->Finished()) {
    Require(std::chrono::steady_clock::now() < deadline, "a stopped launcher did not end");
    Application().ProcessMessages();
    Application().WaitForRequest(std::chrono::milliseconds(1));
  }
  Require(launcher->FatalException() == nullptr, "a launcher's body ended by an exception");
  if (launcher->Done.load()) return;
  TListLock(*dm.LauncherList).Items().Remove(launcher);
  delete launcher;
}

// The order as the rules of the record say it reads, written independently of the decoder.
TRunAsInfo ExpectedOrder(const std::vector<std::uint8_t>& message) {
  TRunAsInfo info;
  std::memset(&info, 0, sizeof info);
  std::memcpy(&info, message.data(), std::min(message.size(), sizeof info));
  return info;
}

TAlarmBlock ExpectedBlock(const TRunAsInfo& info) {
  TAlarmBlock block;
  std::memset(&block, 0, sizeof block);
  std::int32_t size;
  std::memcpy(&size, reinterpret_cast<const std::uint8_t*>(&info) + 1281, sizeof size);
  if (size > 0) {
    std::memcpy(&block, info.AlarmData, std::min<std::size_t>(size, sizeof block));
  }
  return block;
}

// Command-mode orders start no program: the command line begins with a name no system has and
// holds no path separator or drive colon.
void Defuse(std::vector<std::uint8_t>& message) {
  const std::size_t hasAlarmAt = offsetof(TRunAsInfo, HasAlarm);
  if (message.size() > hasAlarmAt && message[hasAlarmAt] != 0) return;
  const std::size_t first = offsetof(TRunAsInfo, CommandLine);
  const std::size_t end = std::min(message.size(), first + sizeof(TRunAsInfo::CommandLine));
  for (std::size_t i = first; i < end; ++i) {
    if (message[i] == '/' || message[i] == '\\' || message[i] == ':') message[i] = '_';
  }
  if (message.size() < first + sizeof kNoSuchProgram) message.resize(first + sizeof kNoSuchProgram);
  std::memcpy(&message[first], kNoSuchProgram, sizeof kNoSuchProgram - 1);
#ifdef _WIN32
  // Wine's ShellExecuteExA faults on a name longer than MAX_PATH (the shell fallback is tried when
  // the command line cannot be started); the tests of Windows builds run under Wine.
  constexpr std::size_t kShellLimit = 200;
  if (message.size() > first + kShellLimit) message[first + kShellLimit] = '\0';
#endif
}

bool SameBytes(const void* a, const void* b, std::size_t size) {
  return std::memcmp(a, b, size) == 0;
}

void Deliver(void (TDM::*handler)(void*, std::uint32_t, TStream&),
             std::vector<std::uint8_t> message) {
  TDM& dm = *HubSlot()->dm;
  TStream stream(std::move(message));
  (dm.*handler)(&dm, 1, stream);
}

// A launcher that was never started leaves the list and is freed (its body never runs).
void Discard(TDM& dm, TKestroneTestModeLauncher* launcher) {
  TListLock(*dm.LauncherList).Items().Remove(launcher);
  delete launcher;
}

void LaunchOrderOn(bool startLaunchers, const std::uint8_t* data, std::size_t size) {
  THub& hub = Hub(startLaunchers);
  TDM& dm = *hub.dm;
  std::vector<std::uint8_t> message(data, data + size);
  if (!message.empty()) Defuse(message);
  const int resetsBefore = hub.idleResets;
  const std::vector<TKestroneTestModeLauncher*> before = Launchers(dm);

  Deliver(&TDM::RunAsClientPipeMessage, message);

  const std::vector<TKestroneTestModeLauncher*> after = Launchers(dm);
  if (message.empty()) {
    Require(after == before, "an empty order changed the launcher list");
    Require(hub.idleResets == resetsBefore, "an empty order reset the idle timers");
    return;
  }
  Require(hub.idleResets == resetsBefore + 1, "an order did not reset the idle timers once");
  // Every launcher listed before had finished: all are reaped, one new launcher is listed.
  Require(after.size() == 1, "an order left other than exactly one launcher listed");
  TKestroneTestModeLauncher* launcher = after[0];
  // A new launcher cannot have finished yet: it either waits for the main thread (command mode)
  // or retries the missing notifier until stopped. (Its address may be a reaped one's.)
  Require(!launcher->Done.load(), "an order added no new launcher");

  const TRunAsInfo expected = ExpectedOrder(message);
  Require(SameBytes(&launcher->Info, &expected, sizeof expected),
          "the launcher's order is not the message laid over a zero-filled order");
  TAlarmBlock block;
  std::memset(&block, 0, sizeof block);
  if (expected.HasAlarm != 0) block = ExpectedBlock(expected);
  // The launcher may have stamped nothing yet: the block is registered only once a notifier is
  // ready, and none can start here.
  Require(SameBytes(&launcher->Alarm, &block, sizeof block), "the launcher's alarm block is wrong");
  const std::string_view field(expected.CommandLine, sizeof expected.CommandLine);
  const std::string_view text = field.substr(0, std::min(field.find('\0'), field.size()));
  const bool remind = text.find(" /remind") != std::string_view::npos;
  const std::string switches = launcher->SwitchText();
  Require(switches.ends_with(" /remind") == remind, "the notifier's /remind switch is wrong");
  Require(
      switches.starts_with("/launcher_id:" + std::to_string(launcher->ThreadID()) + " /agentmode"),
      "the notifier's switches do not begin with its launcher id and mode");

  if (startLaunchers) {
    Stop(dm, launcher);
  } else {
    Discard(dm, launcher);
  }
}

void ReleaseHubNow() {
  delete HubSlot();
  HubSlot() = nullptr;
}

}  // namespace

void LaunchOrder(const std::uint8_t* data, std::size_t size) { LaunchOrderOn(true, data, size); }

void LaunchOrderHandling(const std::uint8_t* data, std::size_t size) {
  LaunchOrderOn(false, data, size);
}

void ControlMessage(const std::uint8_t* data, std::size_t size) {
  THub& hub = Hub();
  const int exitsBefore = hub.exits;
  Deliver(&TDM::AgentControlClientPipeMessage, std::vector<std::uint8_t>(data, data + size));
  const bool exitOrder = size > 0 && data[0] == 0;
  Require(hub.exits == exitsBefore + (exitOrder ? 1 : 0),
          "the exit order is not obeyed exactly when the first byte is zero");
}

void AlarmRequest(const std::uint8_t* data, std::size_t size) {
  TDM& dm = *Hub().dm;
  TList<TBroadcastItem*>& items = *dm.BroadcastList;
  std::uint8_t idBytes[4] = {};
  if (size > 0) std::memcpy(idBytes, data, std::min<std::size_t>(size, 4));
  const std::uint32_t asked = idBytes[0] | idBytes[1] << 8 | idBytes[2] << 16 |
                              static_cast<std::uint32_t>(idBytes[3]) << 24;
  std::vector<std::uint32_t> ids(std::begin(kHeldIds), std::end(kHeldIds));
  if (size > 0 && data[size - 1] % 2 == 0) ids.insert(ids.begin() + 2, asked);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto item = std::make_unique<TBroadcastItem>();
    item->ThreadID = ids[i];
    item->Size = kAlarmBlockSize;
    item->Data[0] = static_cast<std::uint8_t>(i);  // which one it was
    items.Add(item.release());
  }

  Deliver(&TDM::AlarmTestPipeIAPipeMessage, std::vector<std::uint8_t>(data, data + size));

  // The first item of the asked id is gone, every other one is still there, in order.
  std::vector<std::size_t> expected;
  bool removed = size == 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!removed && ids[i] == asked) {
      removed = true;
      continue;
    }
    expected.push_back(i);
  }
  std::vector<std::size_t> left;
  for (std::size_t i = 0; i < items.Count(); ++i) left.push_back(items[i]->Data[0]);
  for (std::size_t i = 0; i < items.Count(); ++i) delete items[i];
  items.Clear();
  Require(left == expected, "the request did not remove exactly the first item of its id");
}

void CommandLine(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::optional<std::vector<std::string>> words = os::SplitCommandLine(line);
  const bool plain = line.find_first_of("'\"\\") == std::string_view::npos;
  Require(words.has_value() || !plain, "a line without quotes or backslashes did not split");
  if (!words) return;
  if (plain) {
    std::vector<std::string> blankSeparated;
    std::string word;
    for (char c : std::string(line) + ' ') {
      if (c != ' ' && c != '\t' && c != '\n') {
        word += c;
      } else if (!word.empty()) {
        blankSeparated.push_back(std::move(word));
        word.clear();
      }
    }
    Require(*words == blankSeparated, "a line without quotes did not split at its blanks");
  }
  // Every word, single-quoted again, splits back to itself.
  std::string quoted;
  for (const std::string& word : *words) {
    quoted += " '";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
  }
  const std::optional<std::vector<std::string>> again = os::SplitCommandLine(quoted);
  Require(again.has_value() && *again == *words, "the words, quoted again, split differently");
}

void ReleaseHub() { ReleaseHubNow(); }

const std::vector<TTarget>& Targets() {
  static const std::vector<TTarget> targets = {{"launch_order", LaunchOrder},
                                               {"launch_order_handling", LaunchOrderHandling},
                                               {"control_message", ControlMessage},
                                               {"alarm_request", AlarmRequest},
                                               {"command_line", CommandLine}};
  return targets;
}

}  // namespace zrv::fuzz
