// Windows only: what can be read back of the pipes' security. Wine does not enforce access
// checks, so the server's DACL is read back instead of being tried by another account.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

#include "platform/app/app.h"
#include "platform/os/os.h"
#include "platform/pipes/pipes.h"
#include "tests/support/test_support.h"

namespace zrv {
namespace {

std::vector<BYTE> OwnUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  bool ok = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  if (!ok) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  const BYTE* begin = static_cast<const BYTE*>(sid);
  return std::vector<BYTE>(begin, begin + GetLengthSid(sid));
}

class PipesSecurity : public testing::Test {
 protected:
  void SetUp() override {
    Application().ResetForTest();
    name_ = test::UniqueName("zrv_pipes_sec_");
    path_ = "\\\\.\\pipe\\" + name_;
  }
  HANDLE OpenClient() {
    HANDLE h = INVALID_HANDLE_VALUE;
    test::PumpUntil([&] {
      h = CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                      nullptr);
      return h != INVALID_HANDLE_VALUE;
    });
    return h;
  }

  std::string name_;
  std::string path_;
};

TEST_F(PipesSecurity, TheServersInstancesGrantAccessToItsOwnUserAlone) {
  TPipeServer server;
  server.SetPipeName(name_);
  server.SetActive(true);
  HANDLE pipe = OpenClient();
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);  // a null DACL would let everybody in
  EXPECT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  std::vector<BYTE> own = OwnUserSid();
  ASSERT_FALSE(own.empty());
  EXPECT_TRUE(EqualSid(&allowed->SidStart, own.data()));
  LocalFree(descriptor);

  // The wire form: a message pipe with no limit on its instances.
  DWORD flags = 0;
  DWORD maxInstances = 0;
  ASSERT_TRUE(GetNamedPipeInfo(pipe, &flags, nullptr, nullptr, &maxInstances));
  EXPECT_EQ(flags & PIPE_TYPE_MESSAGE, static_cast<DWORD>(PIPE_TYPE_MESSAGE));
  // Windows reports unlimited as PIPE_UNLIMITED_INSTANCES, Wine as the largest count.
  EXPECT_TRUE(maxInstances == PIPE_UNLIMITED_INSTANCES || maxInstances == MAXDWORD) << maxInstances;
  CloseHandle(pipe);
}

// Wine gives every pipe server full impersonation, whatever the client asked for.
bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST_F(PipesSecurity, AServerCanIdentifyButNeverImpersonateOurClient) {
  if (RunningUnderWine()) GTEST_SKIP() << "Wine does not keep the client's impersonation level";
  HANDLE server = CreateNamedPipeA(path_.c_str(), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096,
                                   4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  TPipeClient client;
  client.SetPipeName(name_);
  client.SetServerAccount(os::UserName());
  ASSERT_TRUE(client.Connect(1000));
  ASSERT_TRUE(client.Write("x", 1));
  char byte = 0;
  DWORD got = 0;
  // The worker takes the block through the main thread: keep it running until the byte is here.
  ASSERT_TRUE(test::PumpUntil([&] {
    DWORD available = 0;
    return PeekNamedPipe(server, nullptr, 0, nullptr, &available, nullptr) && available > 0;
  }));
  ASSERT_TRUE(ReadFile(server, &byte, 1, &got, nullptr));

  ASSERT_TRUE(ImpersonateNamedPipeClient(server));
  HANDLE token = nullptr;
  BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
  RevertToSelf();
  ASSERT_TRUE(opened);
  SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
  DWORD size = 0;
  EXPECT_TRUE(GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof level, &size));
  EXPECT_EQ(level, SecurityIdentification);
  CloseHandle(token);
  client.Disconnect(true);
  CloseHandle(server);
}

}  // namespace
}  // namespace zrv
