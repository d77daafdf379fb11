// What the chaos run reads back: the agent's trace (followed while the run goes) and the
// notifiers' log (read at the end), and the alarm invariants checked on them. Main thread of the
// run only.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "tests/support/tail_reader.h"

namespace zrv::chaos {

struct TLauncher {
  std::uint32_t id = 0;
  std::string alarm;  // the alarm's name; empty for a command order
  bool done = false;
};

// Follows the agent's trace file as it grows.
class TTraceFollower {
 public:
  explicit TTraceFollower(std::string path) : lines_(std::move(path)) {}
  // Reads the lines appended since the last call; returns the ids of launchers that are done now.
  std::vector<std::uint32_t> Follow();

  const std::vector<TLauncher>& Launchers() const { return launchers_; }
  int NotDone() const;
  int CommandsNotDone() const;
  int AlarmsNotDone() const;
  int Reaped() const { return reaped_; }
  int Kills() const { return kills_; }
  // Alarm name -> how often its order was taken up ("Got RunAs message for alarm").
  const std::map<std::string, int>& Reached() const { return reached_; }
  // Launcher id -> how often a block went out for it ("Finished broadcasting by launcher").
  const std::map<std::uint32_t, int>& Broadcasts() const { return broadcasts_; }

 private:
  void Take(const std::string& line, std::vector<std::uint32_t>& done);

  test::TTailReader lines_;
  std::string pendingAlarm_;
  bool alarmPending_ = false;
  std::vector<TLauncher> launchers_;
  std::map<std::string, int> reached_;
  std::map<std::uint32_t, int> broadcasts_;
  int reaped_ = 0;
  int kills_ = 0;
};

// One launcher's notifier starts, as the chaos notifiers logged them: the behaviour its first
// start chose ("calm" while the run was calm) and the restarts that followed.
struct TNotifierGroup {
  std::string behaviour;
  int restarts = 0;
};

struct TNotifierLog {
  std::map<std::uint32_t, std::deque<TNotifierGroup>> groups;  // per launcher id, in order
  std::map<std::uint32_t, int> starts;                         // "started /launcher_id:N" lines
  std::map<std::string, std::vector<std::uint32_t>> alarms;    // name -> ids it was printed for
  std::vector<std::string> failed;                             // "failed: ..." lines
  std::vector<std::string> odd;  // chaos lines that fit no rule (a restart without a start)
  int crashes = 0;               // "chaos N crashing"
};

TNotifierLog ReadNotifierLog(const std::string& path);

// The alarm invariants (docs/testing.md, "The chaos run"): every alarm order the agent took up
// reaches its own notifier exactly once, unless that notifier crashed after asking (then once or
// not at all: it never reads); one notifier start per order plus the one restart that dying
// before readiness or never becoming ready earns; no block sent twice.
// Appends each broken invariant to `failures` and the outcomes to `counts`.
void CheckAlarms(const TTraceFollower& trace, TNotifierLog log, std::vector<std::string>& failures,
                 std::map<std::string, int>& counts);

}  // namespace zrv::chaos
