// Windows: the simulator's pipes are owned by its own user, named explicitly, as the agent's
// server check requires (under Wine a pipe created with default security reports no owner).
#include <aclapi.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <vector>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/owner_security_win.h"

namespace zrv {
namespace {

using test::OwnUserSid;

class SimOwnerTest : public test::AgentE2E {};

TEST_F(SimOwnerTest, TheSimulatorsPipesAreOwnedByItsUser) {
  const std::string output = test::TempPath("zrv_sim_owner_out");
  auto sim = std::make_unique<test::TTestProcess>(test::BinDir() + "runas_sim" + test::kExe,
                                                  std::vector<std::string>{"--exit"}, output);
  const std::vector<BYTE> own = OwnUserSid();
  ASSERT_FALSE(own.empty());
  for (const char* name : {"ZRV_RunAs", "ZRV_AgentControl"}) {
    SCOPED_TRACE(name);
    const std::string path = std::string("\\\\.\\pipe\\") + name;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(test::PumpUntil([&] {
      pipe = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
      return pipe != INVALID_HANDLE_VALUE;
    }));
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                              nullptr, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(owner, nullptr) << "the pipe reports no owner";
    EXPECT_TRUE(EqualSid(owner, const_cast<BYTE*>(own.data())));
    LocalFree(descriptor);
    CloseHandle(pipe);
  }
  sim->Kill();
  test::RemoveFile(output);
}

}  // namespace
}  // namespace zrv
