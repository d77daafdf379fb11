// Windows only: what can be read back of the pipes' security. Wine does not enforce access
// checks, so the server's DACL is read back instead of being tried by another account.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

#include "platform/app/app.h"
#include "platform/os/user.h"
#include "platform/pipes/pipes.h"
#include "tests/support/owner_security_win.h"
#include "tests/support/test_support.h"

namespace zrv {
namespace {

using test::OwnUserSid;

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

// The owner of the pipe object behind `pipe`; empty when it reports none.
std::vector<BYTE> PipeOwner(HANDLE pipe) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &descriptor) != ERROR_SUCCESS) {
    return {};
  }
  std::vector<BYTE> sid;
  if (owner != nullptr) {
    const BYTE* begin = static_cast<const BYTE*>(owner);
    sid.assign(begin, begin + GetLengthSid(owner));
  }
  LocalFree(descriptor);
  return sid;
}

std::vector<BYTE> WellKnownSid(WELL_KNOWN_SID_TYPE type) {
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  if (!CreateWellKnownSid(type, nullptr, sid.data(), &size)) return {};
  sid.resize(size);
  return sid;
}

// The agent's clients trust a server by its pipe's owner, so the server sets it explicitly: left
// to default it would be the token's default owner (a group under Wine, which even reports no
// owner at all for such a pipe; BUILTIN\Administrators for an elevated process on Windows).
TEST_F(PipesSecurity, TheServersPipeIsOwnedByItsOwnUser) {
  TPipeServer server;
  server.SetPipeName(name_);
  server.SetActive(true);
  HANDLE pipe = OpenClient();
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  const std::vector<BYTE> owner = PipeOwner(pipe);
  const std::vector<BYTE> own = OwnUserSid();
  ASSERT_FALSE(owner.empty()) << "the pipe reports no owner";
  EXPECT_TRUE(EqualSid(const_cast<BYTE*>(owner.data()), const_cast<BYTE*>(own.data())));
  CloseHandle(pipe);
}

// A server is trusted by its pipe object's owner alone: the configured account's SID, or for
// SYSTEM also BUILTIN\Administrators. Any other owner, or none, is refused, and the refused
// client writes nothing. (Wine lets any process name any owner; Windows would not, so there a
// case whose pipe cannot be made is left out.)
TEST_F(PipesSecurity, AServerIsAcceptedByItsPipesOwnerAlone) {
  const std::vector<BYTE> user = OwnUserSid();
  const std::vector<BYTE> system = WellKnownSid(WinLocalSystemSid);
  const std::vector<BYTE> admins = WellKnownSid(WinBuiltinAdministratorsSid);
  const std::vector<BYTE> everyone = WellKnownSid(WinWorldSid);
  const std::vector<BYTE> none;
  struct TCase {
    const char* name;
    std::string account;
    const std::vector<BYTE>* owner;  // empty: default security
    bool accepted;
  };
  const TCase cases[] = {
      {"user owns", os::UserName(), &user, true},
      {"default security", os::UserName(), &none, false},
      {"everyone owns", os::UserName(), &everyone, false},
      {"administrators own, user expected", os::UserName(), &admins, false},
      {"system owns", "SYSTEM", &system, true},
      {"administrators own, system expected", "SYSTEM", &admins, true},
      {"user owns, system expected", "SYSTEM", &user, false},
      {"default security, system expected", "SYSTEM", &none, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    SECURITY_DESCRIPTOR descriptor;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    if (!c.owner->empty()) {
      ASSERT_TRUE(
          SetSecurityDescriptorOwner(&descriptor, const_cast<BYTE*>(c.owner->data()), FALSE));
    }
    HANDLE server = CreateNamedPipeA(path_.c_str(), PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096,
                                     4096, 0, c.owner->empty() ? nullptr : &attributes);
    if (server == INVALID_HANDLE_VALUE) continue;  // an owner this process may not name
    TPipeClient client;
    client.SetPipeName(name_);
    client.SetServerAccount(c.account);
    EXPECT_EQ(client.Connect(1000), c.accepted);
    if (!c.accepted) {
      DWORD available = 0;
      PeekNamedPipe(server, nullptr, 0, nullptr, &available, nullptr);
      EXPECT_EQ(available, 0u);  // nothing written
    }
    client.Disconnect(true);
    CloseHandle(server);
  }
}

// Holding no instance, the server creates its pipe only as the first instance: a pipe of that
// name created by someone else first is never joined (its creator's security would govern ours),
// and the server keeps trying until the name is free.
TEST_F(PipesSecurity, TheServerNeverJoinsAPipeSomeoneElseCreatedFirst) {
  test::TOwnedByUs security;  // owned as ours would be: only the first-instance rule keeps us out
  HANDLE foreign = CreateNamedPipeA(path_.c_str(), PIPE_ACCESS_DUPLEX,
                                    PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                    PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, security.Attributes());
  ASSERT_NE(foreign, INVALID_HANDLE_VALUE);
  HANDLE probe = CreateNamedPipeA(path_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                  PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                  PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    CloseHandle(probe);
    CloseHandle(foreign);
    GTEST_SKIP() << "this system ignores FILE_FLAG_FIRST_PIPE_INSTANCE (Wine does)";
  }
  TPipeTimings timings;
  timings.createRetryMs = 20;
  TPipeServer server(timings);
  server.SetPipeName(name_);
  server.SetActive(true);
  // The foreign instance takes the first client; with no instance of ours, none takes more.
  HANDLE first = CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             0, nullptr);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  test::PumpFor(std::chrono::milliseconds(200));
  HANDLE second = CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(second, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  EXPECT_EQ(server.ClientCount(), 0);
  if (second != INVALID_HANDLE_VALUE) CloseHandle(second);

  CloseHandle(first);
  CloseHandle(foreign);  // the name is free again: the server creates its pipe
  HANDLE ours = OpenClient();
  ASSERT_NE(ours, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(test::PumpUntil([&] { return server.ClientCount() == 1; }));
  CloseHandle(ours);
}

// Wine gives every pipe server full impersonation, whatever the client asked for.
bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST_F(PipesSecurity, AServerCanIdentifyButNeverImpersonateOurClient) {
  if (RunningUnderWine()) GTEST_SKIP() << "Wine does not keep the client's impersonation level";
  test::TOwnedByUs security;  // our client trusts a pipe its own user owns
  HANDLE server = CreateNamedPipeA(path_.c_str(), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096,
                                   4096, 0, security.Attributes());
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

// A server refused by its pipe's owner is named in the client's reason: the owner's account name,
// or the SID's string form when it names no account. (Windows lets a process name only owners it
// may; a case whose pipe cannot be made is left out.)
TEST_F(PipesSecurity, ARefusedServerIsNamedByItsPipesOwner) {
  const std::vector<BYTE> system = WellKnownSid(WinLocalSystemSid);
  const std::vector<BYTE> everyone = WellKnownSid(WinWorldSid);
  struct TCase {
    const std::vector<BYTE>* owner;
    std::string named;
  };
  const TCase cases[] = {{&system, "SYSTEM"}, {&everyone, "Everyone"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.named);
    SECURITY_DESCRIPTOR descriptor;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    ASSERT_TRUE(SetSecurityDescriptorOwner(&descriptor, const_cast<BYTE*>(c.owner->data()), FALSE));
    HANDLE server = CreateNamedPipeA(path_.c_str(), PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096,
                                     4096, 0, &attributes);
    if (server == INVALID_HANDLE_VALUE) continue;
    TPipeClient client;
    client.SetPipeName(name_);
    client.SetServerAccount(os::UserName());
    EXPECT_FALSE(client.Connect(1000));
    EXPECT_EQ(client.LastFailure().error, TPipeError::Refused);
    EXPECT_EQ(client.LastFailure().detail, "server runs as " + c.named + ", not " + os::UserName());
    CloseHandle(server);
  }
}

}  // namespace
}  // namespace zrv
