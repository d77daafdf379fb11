// A program started by a test: its exit code, a way to ask it to quit as the system would, and a
// kill. Owner: the test; the destructor kills a program still running and reaps it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zrv::test {

// A start that fails for a passing reason is tried this many times in all, this far apart.
inline constexpr int kStartTries = 5;
inline constexpr std::chrono::milliseconds kStartRetryPause{200};

class TTestProcess {
 public:
  // Starts `program` (a path) with `args`, inheriting this process's environment. Standard
  // output and error go to `outputPath` when it is not empty. Throws std::runtime_error on
  // failure, naming the system's reason ("cannot start <program>: <reason>, <n> tries").
  TTestProcess(const std::string& program, const std::vector<std::string>& args,
               const std::string& outputPath = "");
  ~TTestProcess();
  TTestProcess(const TTestProcess&) = delete;
  TTestProcess& operator=(const TTestProcess&) = delete;

  // The exit code once the program has ended within `limit`; nullopt while it still runs.
  std::optional<int> WaitExit(std::chrono::milliseconds limit);
  bool Running();
  // Linux: SIGTERM. Windows: WM_QUIT to the thread of the agent's hidden window.
  bool RequestQuit();
  // Linux: SIGHUP. Windows: WM_QUERYENDSESSION, then WM_ENDSESSION (session ending) to the
  // agent's hidden window, both with `endFlags` as their lParam (ENDSESSION_CLOSEAPP: the Restart
  // Manager closing the program to replace its files; ENDSESSION_LOGOFF; 0: shutdown).
  bool EndSession(unsigned long endFlags = 0);
  void Kill();
  unsigned long Id() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

// Windows: finds a top-level window of the given title that belongs to `processId` and closes
// it as its user would (a message box's OK). Linux: nothing to find, false.
bool DismissWindow(unsigned long processId, const std::string& title);
// True when a window of that title belongs to `processId` (Windows); false on Linux.
bool HasWindow(unsigned long processId, const std::string& title);
// Windows: asks the agent `processId`'s hidden window whether the session may end, as the system
// does (WM_QUERYENDSESSION, sent), and returns its answer, or nullopt when it gave none within
// `limit`. Linux: there is no such question, nullopt.
std::optional<bool> AskToEndSession(unsigned long processId, std::chrono::milliseconds limit);

}  // namespace zrv::test
