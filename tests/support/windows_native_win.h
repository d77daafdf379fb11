// Windows, tests only: what the tests that only Windows itself can run share. Wine runs every
// process as one user, enforces no access check, ignores FILE_FLAG_FIRST_PIPE_INSTANCE, has no
// Restart Manager and no real end of a session; a test of any of that skips under Wine, saying
// why, and runs for real on Windows (docs/testing.md, "Tests only Windows can run").
//
// Such a test belongs to a suite whose name begins with one of the prefixes below, which the build
// turns into ctest entries with labels of their own (zrv_add_gtest, cmake/ZrvHelpers.cmake):
//   WindowsNative...        label windows-native
//   NeedsSecondAccount...   labels windows-native, needs-second-account
//   NeedsAdmin...           labels windows-native, needs-admin
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/handle_win.h"
#include "tests/support/test_support.h"  // UnderWine

namespace zrv::test {

// Whether this process holds an elevated administrator's token (BUILTIN\Administrators enabled).
bool ElevatedAdministrator();

// The second standard account the Windows job makes for the tests: its name and password from
// ZRV_TEST_SECOND_USER and ZRV_TEST_SECOND_PASSWORD; nullopt when either is unset. The password is
// handed to LogonUser only, never written anywhere.
struct TAccount {
  std::string name;
  std::string password;
};
std::optional<TAccount> SecondAccount();

// The account's token from LogonUserA with `logonType` (LOGON32_LOGON_INTERACTIVE: a token with
// the INTERACTIVE group, as a user logged on at the console has; LOGON32_LOGON_NETWORK: one
// without it). An invalid handle when the logon fails, and `why` says so.
os::THandle LogOn(const TAccount& account, DWORD logonType, std::string& why);

// The user SID of `token`, as bytes; empty when it cannot be read.
std::vector<BYTE> TokenUserSid(HANDLE token);
// Whether `token` holds the group of the SID `sidText` ("S-1-5-4": INTERACTIVE), enabled.
bool TokenHasGroup(HANDLE token, const char* sidText);

// The calling thread acts as `token`'s user until this ends (ImpersonateLoggedOnUser, then
// RevertToSelf). Use it on a thread of the test's own: the pipe components' workers never see it.
class TImpersonation {
 public:
  explicit TImpersonation(HANDLE token) : active_(ImpersonateLoggedOnUser(token) != FALSE) {}
  ~TImpersonation() {
    if (active_) RevertToSelf();
  }
  TImpersonation(const TImpersonation&) = delete;
  TImpersonation& operator=(const TImpersonation&) = delete;
  bool Active() const { return active_; }

 private:
  bool active_;
};

// Runs `work` on a thread of its own acting as `token`'s user, and waits for it. False when the
// thread could not take the user on (then `work` did not run).
bool RunAs(HANDLE token, const std::function<void()>& work);

// The ids of the running processes of the program at `path` (compared without regard to case).
std::vector<DWORD> ProcessesOfProgram(const std::string& path);
// Ends process `id` (TerminateProcess) and waits up to 5 s for it to be gone.
void EndProcess(DWORD id);

}  // namespace zrv::test

// In a test body: skips under Wine, naming what Wine lacks ("enforces no access check").
#define ZRV_NEEDS_WINDOWS(wineLacks) \
  if (::zrv::test::UnderWine())      \
  GTEST_SKIP() << "needs Windows itself: under Wine, which " << (wineLacks)

// In a test body: skips unless this process is an elevated administrator.
#define ZRV_NEEDS_ADMIN()                    \
  if (!::zrv::test::ElevatedAdministrator()) \
  GTEST_SKIP() << "needs an elevated administrator (a temporary service, msiexec)"

// In a test body: declares `var`, the second account, or skips without one.
#define ZRV_NEEDS_SECOND_ACCOUNT(var)                                            \
  const std::optional<::zrv::test::TAccount> var = ::zrv::test::SecondAccount(); \
  if (!var)                                                                      \
  GTEST_SKIP() << "needs a second standard account: ZRV_TEST_SECOND_USER and "   \
                  "ZRV_TEST_SECOND_PASSWORD are not set (the Windows job makes one)"
