// Windows: the simulator's pipes are owned by its own user, named explicitly, as the agent's
// server check requires (under Wine a pipe created with default security reports no owner), and
// carry the DACL the protocol documents, which that check accepts.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <vector>

#include "platform/os/user.h"
#include "platform/pipes/pipes.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/owner_security_win.h"

namespace zrv {
namespace {

using test::OwnUserSid;

class SimOwnerTest : public test::AgentE2E {};

TEST_F(SimOwnerTest, TheSimulatorsPipesAreOwnedByItsUserAndPassTheAgentsCheck) {
  const std::string output = test::TempPath("zrv_sim_owner_out");
  auto sim = std::make_unique<test::TTestProcess>(test::BinDir() + "runas_sim" + test::kExe,
                                                  std::vector<std::string>{"--exit"}, output);
  const std::vector<BYTE> own = OwnUserSid();
  ASSERT_FALSE(own.empty());
  for (const char* name : {kRunAsPipe, kAgentControlPipe}) {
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

    // The DACL is the documented one, protected, so interactive users may use the pipe but not
    // add instances of it.
    PACL dacl = nullptr;
    ASSERT_EQ(GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_NE(control & SE_DACL_PROTECTED, 0);
    EXPECT_EQ(test::MappedDaclEntries(dacl), test::DocumentedServerDacl(test::SidText(own.data())));
    LocalFree(descriptor);
    CloseHandle(pipe);

    // And the agent's own check accepts the simulator as a server of this account.
    TPipeClient client;
    client.SetPipeName(name);
    client.SetPlace(TPipePlace::Server);
    client.SetServerAccount(os::UserName());
    EXPECT_TRUE(test::PumpUntil([&] { return client.Connect(0); })) << client.LastFailure().detail;
    client.Disconnect(true);
  }
  sim->Kill();
  test::RemoveFile(output);
}

}  // namespace
}  // namespace zrv
