#include "tests/chaos/chaos_ledger.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

namespace zrv::chaos {
namespace {

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// The decimal number right after `prefix` at the start of `line`.
std::optional<std::uint32_t> NumberAfter(const std::string& line, const std::string& prefix) {
  if (!StartsWith(line, prefix)) return std::nullopt;
  std::size_t at = prefix.size();
  std::uint64_t value = 0;
  bool any = false;
  for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at) {
    value = value * 10 + static_cast<std::uint64_t>(line[at] - '0');
    any = true;
    // Checked after each digit, so the 64-bit value can't overflow however long the number is.
    // 4294967296 gives no number instead of wrapping to 0.
    if (value > UINT32_MAX) return std::nullopt;
  }
  if (!any) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// The text between the quotes that follow `prefix` ("... \"name\" ...").
std::optional<std::string> QuotedAfter(const std::string& line, const std::string& prefix) {
  if (!StartsWith(line, prefix + "\"")) return std::nullopt;
  const std::size_t from = prefix.size() + 1;
  // The name ends at the first quote after the opening one, so names must hold no quotes
  // themselves.
  const std::size_t to = line.find('"', from);
  if (to == std::string::npos) return std::nullopt;
  return line.substr(from, to - from);
}

}  // namespace

std::vector<std::uint32_t> TTraceFollower::Follow() {
  std::vector<std::uint32_t> done;
  for (const std::string& line : lines_.NewLines()) Take(line, done);
  return done;
}

void TTraceFollower::Take(const std::string& line, std::vector<std::uint32_t>& done) {
  // "Got RunAs message" and "New launcher" come from the main thread, one right after the other.
  if (auto name = QuotedAfter(line, "Got RunAs message for alarm ")) {
    ++reached_[*name];
    pendingAlarm_ = *name;
    alarmPending_ = true;
  } else if (auto id = NumberAfter(line, "New launcher ")) {
    TLauncher launcher;
    launcher.id = *id;
    if (alarmPending_) launcher.alarm = pendingAlarm_;
    // Cleared so that the launcher of a later command order, which has no alarm line before it,
    // keeps an empty alarm and counts as a command.
    alarmPending_ = false;
    launchers_.push_back(launcher);
  } else if (auto id = NumberAfter(line, "Launcher ");
             id && line.find(" is done.") != std::string::npos) {
    // The newest launcher with that id: ids are unique among living launchers.
    for (auto it = launchers_.rbegin(); it != launchers_.rend(); ++it) {
      // Ids come back in use, so entries already done are passed over. A second done line for an
      // id with no living launcher changes nothing and is not reported to the caller.
      if (it->id != *id || it->done) continue;
      it->done = true;
      done.push_back(*id);
      break;
    }
  } else if (NumberAfter(line, "A reference to terminated launcher ")) {
    ++reaped_;
  } else if (auto id = NumberAfter(line, "Finished broadcasting by launcher ")) {
    ++broadcasts_[*id];
  } else if (StartsWith(line, "WaitForInputIdle() for Kestrone.exe timed out.")) {
    ++kills_;
  }
}

int TTraceFollower::NotDone() const { return CommandsNotDone() + AlarmsNotDone(); }

int TTraceFollower::CommandsNotDone() const {
  int n = 0;
  for (const TLauncher& launcher : launchers_) n += launcher.alarm.empty() && !launcher.done;
  return n;
}

int TTraceFollower::AlarmsNotDone() const {
  int n = 0;
  for (const TLauncher& launcher : launchers_) n += !launcher.alarm.empty() && !launcher.done;
  return n;
}

namespace {

void TakeChaosLine(const std::string& line, TNotifierLog& log) {
  // "chaos <id> first <behaviour> <ms>", "chaos <id> calm", "chaos <id> restart",
  // "chaos <id> crashing"
  std::istringstream words(line.substr(6));
  std::uint32_t id = 0;
  std::string what, behaviour;
  if (!(words >> id >> what)) {
    log.odd.push_back(line);
  } else if (what == "first" && words >> behaviour) {
    // Each first start opens a new group, and later restarts count towards the newest group of
    // that id: "chaos 5 first exit 0" and then "chaos 5 restart" leave one group, exit with 1
    // restart.
    log.groups[id].push_back({behaviour, 0});
  } else if (what == "calm") {
    log.groups[id].push_back({"calm", 0});
  } else if (what == "restart" && !log.groups[id].empty()) {
    ++log.groups[id].back().restarts;
  } else if (what == "crashing") {
    ++log.crashes;
  } else {
    // A restart without an earlier start of its id ends here too. The lookup above has then made
    // an empty group list for the id, which CheckAlarms passes over.
    log.odd.push_back(line);
  }
}

}  // namespace

TNotifierLog ReadNotifierLog(const std::string& path) {
  TNotifierLog log;
  // A file that can't be opened gives an empty log, and CheckAlarms then reports a missing start
  // for every alarm launcher.
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // Binary mode keeps the carriage return of a CRLF line, which would otherwise end up in the
    // lines copied to the failures.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto id = NumberAfter(line, "started /launcher_id:")) {
      ++log.starts[*id];
    } else if (StartsWith(line, "chaos ")) {
      TakeChaosLine(line, log);
    } else if (auto name = QuotedAfter(line, "alarm ")) {
      // Skips "alarm " (6) and the name with its 2 quotes: for a line starting with alarm "a1" the
      // rest begins at 10, right after the closing quote.
      const std::string rest = line.substr(6 + name->size() + 2);
      if (auto id = NumberAfter(rest, " for launcher ")) log.alarms[*name].push_back(*id);
    } else if (StartsWith(line, "failed: ")) {
      log.failed.push_back(line);
    }
  }
  return log;
}

namespace {

// How often notifier `id`'s alarm `name` was printed by a notifier of that id, and by any other.
std::pair<int, int> Deliveries(const TNotifierLog& log, const std::string& name, std::uint32_t id) {
  auto it = log.alarms.find(name);
  if (it == log.alarms.end()) return {0, 0};
  int own = 0, other = 0;
  // With the name printed for ids 5, 5 and 7, launcher 5 gets own 2 and other 1.
  for (std::uint32_t printed : it->second) (printed == id ? own : other)++;
  return {own, other};
}

struct TExpectation {
  int restarts = 0;    // exactly this many
  int deliveries = 1;  // exactly this many
  bool any = false;    // crash after asking: 0 or 1
};

TExpectation Expect(const TNotifierGroup& group) {
  const std::string& b = group.behaviour;
  // An end before readiness is a failed wait on every platform: the notifier is started again.
  if (b == "exit" || b == "never-ready") return {1, 1, false};
  if (b == "crash-after-asking") return {0, 0, true};
  return {0, 1, false};  // calm, normal, late-ready
}

std::string Describe(const TLauncher& launcher, const TNotifierGroup& group) {
  return "alarm \"" + launcher.alarm + "\" (launcher " + std::to_string(launcher.id) +
         ", notifier " + group.behaviour + ", " + std::to_string(group.restarts) + " restarts)";
}

void CheckOne(const TLauncher& launcher, const TNotifierGroup& group, const TNotifierLog& log,
              std::vector<std::string>& failures, std::map<std::string, int>& counts) {
  const TExpectation expected = Expect(group);
  const auto [own, other] = Deliveries(log, launcher.alarm, launcher.id);
  ++counts["notifier." + group.behaviour];
  counts["notifier.restarts"] += group.restarts;
  counts["alarms.delivered"] += own;
  if (group.restarts != expected.restarts) {
    failures.push_back(Describe(launcher, group) + ": expected " +
                       std::to_string(expected.restarts) + " restarts");
  }
  if (other != 0) {
    failures.push_back(Describe(launcher, group) + ": printed by a notifier of another id");
  }
  if (expected.any ? own > 1 : own != expected.deliveries) {
    failures.push_back(Describe(launcher, group) + ": delivered " + std::to_string(own) +
                       " times, expected " + (expected.any ? "at most 1" : "exactly ") +
                       (expected.any ? "" : std::to_string(expected.deliveries)));
  }
  if (expected.any) ++counts[own == 1 ? "alarms.crashed_after_getting" : "alarms.crashed_unread"];
  if (!expected.any && expected.deliveries == 0) ++counts["alarms.unsent_to_ended_notifier"];
}

}  // namespace

void CheckAlarms(const TTraceFollower& trace, TNotifierLog log, std::vector<std::string>& failures,
                 std::map<std::string, int>& counts) {
  for (const auto& [name, times] : trace.Reached()) {
    if (times != 1)
      failures.push_back("alarm \"" + name + "\" taken up " + std::to_string(times) + " times");
  }
  std::map<std::uint32_t, int> launchersPerId;
  int startsExpected = 0;
  for (const TLauncher& launcher : trace.Launchers()) {
    if (launcher.alarm.empty()) continue;
    ++launchersPerId[launcher.id];
    std::deque<TNotifierGroup>& groups = log.groups[launcher.id];
    if (groups.empty()) {
      failures.push_back("alarm \"" + launcher.alarm + "\" (launcher " +
                         std::to_string(launcher.id) + "): no notifier start logged");
      continue;
    }
    const TNotifierGroup group = groups.front();
    groups.pop_front();
    startsExpected += 1 + group.restarts;
    CheckOne(launcher, group, log, failures, counts);
  }
  for (const auto& [id, groups] : log.groups) {
    if (!groups.empty()) {
      failures.push_back(std::to_string(groups.size()) + " notifier(s) with launcher id " +
                         std::to_string(id) + " started for no alarm order");
    }
  }
  int starts = 0;
  for (const auto& [id, n] : log.starts) starts += n;
  counts["notifier.starts"] = starts;
  if (starts != startsExpected) {
    failures.push_back(std::to_string(starts) + " notifier starts, expected " +
                       std::to_string(startsExpected) + " (one per order plus earned restarts)");
  }
  for (const auto& [id, sent] : trace.Broadcasts()) {
    if (sent > launchersPerId[id]) {
      failures.push_back("the block of launcher " + std::to_string(id) + " went out " +
                         std::to_string(sent) + " times");
    }
  }
  for (const std::string& line : log.failed) failures.push_back("a notifier " + line);
  for (const std::string& line : log.odd) failures.push_back("odd notifier line: " + line);
}

}  // namespace zrv::chaos
