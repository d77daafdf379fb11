// Windows only: the setting of the RunAs server's account and the SID it names. The names of
// well-known accounts are localized ("SYSTEM" is looked up in vain on a French or Russian
// Windows), so "SYSTEM" is LocalSystem's well-known SID itself and a SID string is taken as it
// stands; only other names are looked up. Wine knows "SYSTEM" by its English name as well, so
// a lookup would pass there too: what it shows here is that "SYSTEM" in any case, SID strings,
// names and DOMAIN\name all give the right SID, and what an unknown name is refused with.
#include "platform/os/account_win.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/os/user.h"
#include "tests/support/env.h"
#include "tests/support/owner_security_win.h"

namespace zrv::os {
namespace {

// Our own account as DOMAIN\name, as the system names it.
std::string OwnQualifiedName() {
  return AccountName(test::OwnUserSid().data(), /*qualified=*/true);
}

TEST(AccountSidTest, EachSettingGivesItsSidOrItsReason) {
  const std::string own = test::SidText(test::OwnUserSid().data());
  ASSERT_FALSE(own.empty());
  struct TCase {
    std::string setting;
    std::string sid;     // the SID's string form; "" when the setting names none
    std::string reason;  // what the refusal begins with, when it names none
  };
  const TCase cases[] = {
      {"SYSTEM", "S-1-5-18", ""},
      {"System", "S-1-5-18", ""},
      {"S-1-5-18", "S-1-5-18", ""},
      {"s-1-5-18", "S-1-5-18", ""},
      {"S-1-5-32-544", "S-1-5-32-544", ""},
      {own, own, ""},
      {UserName(), own, ""},
      {OwnQualifiedName(), own, ""},
      {"zrv-no-such-account-7", "", "no such account zrv-no-such-account-7: "},
      {"S-1-x-18", "", "no such account S-1-x-18: "},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.setting);
    TResult<TSid> sid = AccountSid(c.setting);
    if (c.sid.empty()) {
      ASSERT_FALSE(sid);
      EXPECT_EQ(sid.Failure().detail.rfind(c.reason, 0), 0u) << sid.Failure().detail;
      EXPECT_GT(sid.Failure().detail.size(), c.reason.size() - 1);  // with the system's words
      continue;
    }
    ASSERT_TRUE(sid) << sid.Failure().detail;
    EXPECT_EQ(test::SidText(sid.Value().data()), c.sid);
  }
}

// The default setting is "SYSTEM", which is LocalSystem without a name lookup.
TEST(AccountSidTest, TheDefaultIsLocalSystem) {
  test::TScopedEnv env("ZRV_RUNAS_ACCOUNT", "", true);
  TResult<TSid> sid = AccountSid(RunAsServerAccount());
  ASSERT_TRUE(sid);
  EXPECT_TRUE(IsWellKnownSid(sid.Value().data(), WinLocalSystemSid));
}

}  // namespace
}  // namespace zrv::os
