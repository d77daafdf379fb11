// Windows itself only: what the system's readiness wait and shell make of programs and documents
// that Wine treats otherwise (it reports nearly every program idle for input, and its shell shows
// none of Windows' own dialogs).
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "platform/os/files.h"
#include "platform/os/process.h"
#include "platform/os/shell.h"
#include "platform/os/sleep.h"
#include "tests/os/os_test_util.h"
#include "tests/support/env.h"
#include "tests/support/windows_native_win.h"

namespace zrv::os {
namespace {

using namespace std::chrono_literals;
using test::Quoted;

// Readiness is input-idle: a windowed program that pumps its messages is ready; a console
// program has no input-idle state at all, and one that has ended can never be ready: both fail
// at once, long before the 15000 ms wait would end.
TEST(WindowsNativeReadiness, OnlyAWindowedProgramThatRunsBecomesReady) {
  ZRV_NEEDS_WINDOWS("reports nearly every program idle for input");
  test::TScratchDir dir;
  test::TScopedEnv modeEnv("KESTRONE_MODE", "no-request");
  test::TScopedEnv logEnv("KESTRONE_LOG", dir.File("kestrone.log"));
  struct TCase {
    const char* name;
    std::string commandLine;
    TReadyResult expected;
  };
  const TCase cases[] = {
      {"a windowed program (the notifier)",
       Quoted(test::NotifierProgram()) + " /launcher_id:9 /agentmode", TReadyResult::Ready},
      {"a console program that runs on",
       Quoted(test::ChildProgram()) + " report " + Quoted(dir.File("report.txt")) + " 4000 -",
       TReadyResult::Failed},
      {"a program that exits at once", Quoted(test::ChildProgram()), TReadyResult::Failed},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = TChildProcess::Start(c.commandLine, {.watchReady = true}).ValueOr(nullptr);
    ASSERT_NE(child, nullptr);
    if (c.expected != TReadyResult::Ready) os::SleepMs(500);  // the quick one has ended by now
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(child->WaitReady(15000), c.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    child->Kill();
  }
}

// The visible top-level windows of the desktop.
std::set<HWND> VisibleWindows() {
  std::set<HWND> windows;
  EnumWindows(
      [](HWND window, LPARAM found) -> BOOL {
        if (IsWindowVisible(window)) reinterpret_cast<std::set<HWND>*>(found)->insert(window);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&windows));
  return windows;
}

// Whether process `id` is this one or was started at or after `since` (a dialog the shell opened
// for us, in our process or in one it started, such as the "Open with" chooser).
bool OursOrStartedSince(DWORD id, const FILETIME& since) {
  if (id == GetCurrentProcessId()) return true;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (process == nullptr) return false;
  FILETIME created, exit, kernel, user;
  const bool later = GetProcessTimes(process, &created, &exit, &kernel, &user) &&
                     CompareFileTime(&created, &since) >= 0;
  CloseHandle(process);
  return later;
}

// The windows that appeared since `before` and belong to us or a process started since `since`,
// each named by its title; they are closed (and such processes ended) as they are found.
std::vector<std::string> CloseNewDialogs(const std::set<HWND>& before, const FILETIME& since) {
  std::vector<std::string> found;
  for (HWND window : VisibleWindows()) {
    if (before.count(window) != 0) continue;
    DWORD id = 0;
    GetWindowThreadProcessId(window, &id);
    if (!OursOrStartedSince(id, since)) continue;
    char title[256] = {};
    GetWindowTextA(window, title, sizeof title);
    found.push_back(title);
    // A message box or dialog takes any of these as its answer; a window, the first.
    PostMessageA(window, WM_CLOSE, 0, 0);
    PostMessageA(window, WM_COMMAND, IDCANCEL, 0);
    PostMessageA(window, WM_COMMAND, IDOK, 0);
    if (id != GetCurrentProcessId()) {
      HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, id);
      if (process != nullptr) {
        TerminateProcess(process, 1);
        CloseHandle(process);
      }
    }
  }
  return found;
}

// A shell open of a document that is not there, or of a kind no program opens, is false within
// 5 s and leaves no dialog behind (no error box, no "Open with" chooser): the launcher thread
// that asks ends right after, and nobody sits at the user's screen to answer.
TEST(WindowsNativeShell, ADocumentThatCannotBeOpenedIsFalseWithoutADialog) {
  ZRV_NEEDS_WINDOWS("shows none of Windows' own shell dialogs");
  test::TScratchDir dir;
  const std::string unknownKind = dir.File("note." + test::UniqueName("zrvnone"));
  ASSERT_TRUE(os::AppendToFile(unknownKind, "hello\n"));
  struct TCase {
    const char* name;
    std::string target;
  };
  const TCase cases[] = {{"a missing document", dir.File("missing.txt")},
                         {"a document of a kind nothing opens", unknownKind}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::set<HWND> before = VisibleWindows();
    FILETIME since;
    GetSystemTimeAsFileTime(&since);
    // On a thread of its own: were a dialog to hold the call, it is found and closed below.
    std::atomic<bool> done{false};
    bool opened = true;
    const auto start = std::chrono::steady_clock::now();
    std::thread opener([&] {
      opened = os::ShellOpen(c.target);
      done = true;
    });
    while (!done && std::chrono::steady_clock::now() - start < 5s) os::SleepMs(20);
    const bool returnedInTime = done.load();
    if (returnedInTime) os::SleepMs(1000);  // time for a dialog of another process to show
    const std::vector<std::string> dialogs = CloseNewDialogs(before, since);
    while (!done) {
      CloseNewDialogs(before, since);
      os::SleepMs(100);
    }
    opener.join();
    EXPECT_TRUE(returnedInTime) << "the shell open held the caller for 5 s";
    EXPECT_FALSE(opened);
    EXPECT_TRUE(dialogs.empty()) << dialogs.size() << " dialogs left, the first: "
                                 << (dialogs.empty() ? "" : dialogs.front());
  }
}

}  // namespace
}  // namespace zrv::os
