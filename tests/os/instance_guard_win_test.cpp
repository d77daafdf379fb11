// Windows only: the instance guard's mapping lives in the session's namespace, where another
// account (a service, an administrator, a process started with runas into the session) may
// create the name first. Only a mapping owned by our user counts as another agent. Wine lets a
// process name any owner, which is how a mapping "of another account" is made here.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/os/instance_guard.h"
#include "tests/os/os_test_util.h"
#include "tests/support/owner_security_win.h"

namespace zrv::os {
namespace {

// Creates the mapping `name` with the owner `ownerSid` (string form) named in its descriptor,
// as the guard's own mapping is made but by whoever that owner is, and the DACL `dacl` (SDDL;
// "" leaves the default). Null when it cannot be made.
HANDLE MappingOwnedBy(const std::string& name, const std::string& ownerSid,
                      const std::string& dacl = "") {
  test::TSddlSecurity security("O:" + ownerSid + dacl);
  if (security.Attributes() == nullptr) return nullptr;
  return CreateFileMappingA(INVALID_HANDLE_VALUE, security.Attributes(), PAGE_READONLY, 0, 32,
                            name.c_str());
}

TEST(InstanceGuardWinTest, OnlyAMappingOfOurOwnUserCountsAsAnotherAgent) {
  const std::string own = test::SidText(test::OwnUserSid().data());
  ASSERT_FALSE(own.empty());
  struct TCase {
    const char* name;
    std::string owner;
    bool second;  // whether the guard then reports a second instance
  };
  const TCase cases[] = {
      {"our user", own, true},
      {"another account", "S-1-5-21-1111-2222-3333-4242", false},
      {"LocalSystem", "S-1-5-18", false},
      {"Administrators", "S-1-5-32-544", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = test::UniqueName("ZRVAgentGuard");
    HANDLE first = MappingOwnedBy(name, c.owner);
    if (first == nullptr) continue;  // an owner this process may not name (Windows)
    auto guard = TInstanceGuard::Create(name);
    EXPECT_EQ(guard.Failure().kind == TFailureKind::AlreadyExists, c.second);
    EXPECT_TRUE(!guard || guard.Value() != nullptr);  // a guard whenever it is no second
    std::move(guard).ValueOr(nullptr).reset();
    CloseHandle(first);
    // Once the name is free again, our guard holds it and a second one of ours sees it.
    auto mine = TInstanceGuard::Create(name);
    EXPECT_TRUE(mine);
    auto again = TInstanceGuard::Create(name);
    EXPECT_EQ(again.Failure().kind, TFailureKind::AlreadyExists);
  }
}

// A mapping that the guard may not open at all (an elevated agent's, whose DACL and integrity
// level an unelevated one of the same user does not pass: CreateFileMapping fails with access
// denied) is judged by its owner like any other: ours counts as another agent, so two agents of
// one user never run side by side. Wine enforces a mapping's DACL: an empty one ("D:P") refuses
// every open but the owner's READ_CONTROL, which the guard reads the owner with.
TEST(InstanceGuardWinTest, AMappingWeMayNotOpenCountsByItsOwner) {
  const std::string own = test::SidText(test::OwnUserSid().data());
  ASSERT_FALSE(own.empty());
  struct TCase {
    const char* name;
    std::string owner;
    bool second;
  };
  const TCase cases[] = {
      {"our user", own, true},
      {"another account", "S-1-5-21-1111-2222-3333-4242", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = test::UniqueName("ZRVAgentGuard");
    HANDLE first = MappingOwnedBy(name, c.owner, "D:P");
    ASSERT_NE(first, nullptr);
    // The name is there and refuses us, as it does an unelevated agent.
    HANDLE probe =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 32, name.c_str());
    const DWORD error = GetLastError();
    if (probe != nullptr) CloseHandle(probe);
    ASSERT_EQ(probe, nullptr);
    ASSERT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    auto guard = TInstanceGuard::Create(name);
    EXPECT_EQ(guard.Failure().kind == TFailureKind::AlreadyExists, c.second);
    CloseHandle(first);
  }
}

}  // namespace
}  // namespace zrv::os
