// Windows: the simulator's pipes are owned by its own user, named explicitly, as the agent's
// server check requires (under Wine a pipe created with default security reports no owner).
#include <aclapi.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <vector>

#include "tests/e2e/e2e_fixture.h"

namespace zrv {
namespace {

std::vector<BYTE> OwnUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  const bool ok = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  if (!ok) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  const BYTE* begin = static_cast<const BYTE*>(sid);
  return std::vector<BYTE>(begin, begin + GetLengthSid(sid));
}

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
