// Windows only: what can be read back of the pipes' security. Wine does not enforce access
// checks, so the server's DACL is read back instead of being tried by another account.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/app/app.h"
#include "platform/os/user.h"
#include "platform/pipes/pipes.h"
#include "tests/support/owner_security_win.h"
#include "tests/support/test_support.h"
#include "tests/support/windows_native_win.h"

namespace zrv {
namespace {

using test::OwnUserSid;

class PipesSecurity : public testing::Test {
 protected:
  void SetUp() override {
    Application().ResetForTesting();
    name_ = test::UniqueName("zrv_pipes_sec_");
    path_ = "\\\\.\\pipe\\" + name_;
  }
  // One instance of pipe name_ made with the system's own call, as a server of any owner would
  // make it, with `attributes` (the default security when null); INVALID_HANDLE_VALUE when the
  // system refuses it. The caller closes it.
  HANDLE ServeRaw(SECURITY_ATTRIBUTES* attributes) const {
    return CreateNamedPipeA(path_.c_str(), PIPE_ACCESS_DUPLEX,
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 0,
                            attributes);
  }
  // Points our `client` at pipe name_, trusting servers of `account`.
  void PointAtPipe(TPipeClient& client, const std::string& account) const {
    client.SetPipeName(name_);
    client.SetServerAccount(account);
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

  // Serves one instance with `attributes` and has our client connect to it: accepted when
  // `refusal` is empty (and then it talks), else refused with `refusal` in the failure's detail
  // and nothing written.
  void CheckServedWith(SECURITY_ATTRIBUTES* attributes, const std::string& refusal) {
    HANDLE server = ServeRaw(attributes);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    TPipeClient client;
    PointAtPipe(client, os::UserName());
    const bool accepted = client.Connect(1000);
    EXPECT_EQ(accepted, refusal.empty()) << client.LastFailure().detail;
    if (!refusal.empty()) {
      EXPECT_EQ(client.LastFailure().kind, TFailureKind::Refused);
      EXPECT_NE(client.LastFailure().detail.find(refusal), std::string::npos)
          << client.LastFailure().detail;
      EXPECT_FALSE(client.Write("x", 1));
    } else {
      EXPECT_TRUE(client.Write("x", 1));  // accepted ones do talk: the message arrives
      EXPECT_TRUE(test::PumpUntil([&] {
        DWORD available = 0;
        return PeekNamedPipe(server, nullptr, 0, nullptr, &available, nullptr) && available > 0;
      }));
    }
    client.Disconnect(true);
    if (!refusal.empty()) {
      DWORD available = 0;
      PeekNamedPipe(server, nullptr, 0, nullptr, &available, nullptr);
      EXPECT_EQ(available, 0u);  // nothing written
    }
    CloseHandle(server);
  }

  std::string name_;
  std::string path_;
};

// Owned by our user, full access for it, and an object entry allowing `mask` to `sid` (string
// form), with object type `type` when not null. (Wine's AddAccessAllowedObjectAce is a stub: the
// entry is laid out here: header, mask, flags, the GUID when present, the SID.)
class TObjectEntrySecurity {
 public:
  TObjectEntrySecurity(DWORD mask, const GUID* type, const std::string& sid)
      : user_(OwnUserSid()), acl_(256, 0) {
    PSID other = nullptr;
    if (user_.empty() || !ConvertStringSidToSidA(sid.c_str(), &other)) return;
    auto* acl = reinterpret_cast<PACL>(acl_.data());
    const bool built =
        InitializeAcl(acl, static_cast<DWORD>(acl_.size() * sizeof(DWORD)), ACL_REVISION_DS) &&
        AddAccessAllowedAce(acl, ACL_REVISION_DS, GENERIC_ALL, user_.data()) &&
        AddObjectEntry(acl, mask, type, other) &&
        InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
        SetSecurityDescriptorOwner(&descriptor_, user_.data(), FALSE) &&
        SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE);
    LocalFree(other);
    if (built) attributes_ = {sizeof attributes_, &descriptor_, FALSE};
  }
  TObjectEntrySecurity(const TObjectEntrySecurity&) = delete;
  TObjectEntrySecurity& operator=(const TObjectEntrySecurity&) = delete;

  static bool AddObjectEntry(PACL acl, DWORD mask, const GUID* type, PSID sid) {
    const std::size_t sidOffset =
        offsetof(ACCESS_ALLOWED_OBJECT_ACE, ObjectType) + (type != nullptr ? sizeof(GUID) : 0);
    const std::size_t size = sidOffset + GetLengthSid(sid);
    std::vector<DWORD> entry((size + sizeof(DWORD) - 1) / sizeof(DWORD), 0);
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_OBJECT_ACE*>(entry.data());
    ace->Header.AceType = ACCESS_ALLOWED_OBJECT_ACE_TYPE;
    ace->Header.AceSize = static_cast<WORD>(entry.size() * sizeof(DWORD));
    ace->Mask = mask;
    ace->Flags = type != nullptr ? ACE_OBJECT_TYPE_PRESENT : 0;
    if (type != nullptr) ace->ObjectType = *type;
    auto* bytes = reinterpret_cast<BYTE*>(entry.data());
    ::CopySid(GetLengthSid(sid), bytes + sidOffset, sid);
    return AddAce(acl, ACL_REVISION_DS, MAXDWORD, entry.data(), ace->Header.AceSize) != FALSE;
  }

  SECURITY_ATTRIBUTES* Attributes() {
    return attributes_.lpSecurityDescriptor != nullptr ? &attributes_ : nullptr;
  }

 private:
  std::vector<BYTE> user_;
  std::vector<DWORD> acl_;  // DWORD elements: an ACL must be DWORD-aligned
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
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

// A server is trusted by its pipe object's owner: the configured account's SID, or for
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
    // The owner alone may add instances, so that the owner is what decides.
    const std::string owner = c.owner->empty() ? "" : test::SidText(c.owner->data());
    test::TSddlSecurity security("O:" + owner + "D:(A;;GA;;;" + owner + ")");
    if (!c.owner->empty()) {
      ASSERT_NE(security.Attributes(), nullptr);
    }
    HANDLE server = ServeRaw(c.owner->empty() ? nullptr : security.Attributes());
    if (server == INVALID_HANDLE_VALUE) continue;  // an owner this process may not name
    TPipeClient client;
    PointAtPipe(client, c.account);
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
  ZRV_NEEDS_WINDOWS("ignores FILE_FLAG_FIRST_PIPE_INSTANCE");
  test::TOwnedByUs security;  // owned as ours would be: only the first-instance rule keeps us out
  HANDLE foreign = CreateNamedPipeA(path_.c_str(), PIPE_ACCESS_DUPLEX,
                                    PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                    PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, security.Attributes());
  ASSERT_NE(foreign, INVALID_HANDLE_VALUE);
  HANDLE probe = CreateNamedPipeA(path_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                  PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                  PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
  EXPECT_EQ(probe, INVALID_HANDLE_VALUE) << "FILE_FLAG_FIRST_PIPE_INSTANCE joined a pipe";
  if (probe != INVALID_HANDLE_VALUE) CloseHandle(probe);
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
TEST_F(PipesSecurity, AServerCanIdentifyButNeverImpersonateOurClient) {
  ZRV_NEEDS_WINDOWS("gives every pipe server full impersonation of its clients");
  test::TOwnedByUs security;  // our client trusts a pipe its own user owns
  HANDLE server = ServeRaw(security.Attributes());
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  TPipeClient client;
  PointAtPipe(client, os::UserName());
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
    HANDLE server = ServeRaw(&attributes);
    if (server == INVALID_HANDLE_VALUE) continue;
    TPipeClient client;
    PointAtPipe(client, os::UserName());
    EXPECT_FALSE(client.Connect(1000));
    EXPECT_EQ(client.LastFailure().kind, TFailureKind::Refused);
    EXPECT_EQ(client.LastFailure().detail, "server runs as " + c.named + ", not " + os::UserName());
    CloseHandle(server);
  }
}

// Every instance of a pipe shares the first one's security descriptor, so whoever its DACL lets
// add instances (FILE_CREATE_PIPE_INSTANCE, the bit of FILE_APPEND_DATA, part of GENERIC_WRITE
// and GENERIC_ALL), or rewrite the owner or DACL, could serve the next client under the right
// owner. Such a pipe is refused before anything is read or written, naming whom it lets in;
// entries that deny, and inherit-only ones, change nothing. Wine stores the DACL as written and
// enforces none of it: this tests the check, not the system's enforcement.
TEST_F(PipesSecurity, AServerIsRefusedWhenItsDaclLetsAnotherAccountServeThePipe) {
  const std::string user = test::SidText(OwnUserSid().data());
  ASSERT_FALSE(user.empty());
  const std::string stranger = "S-1-5-21-1111-2222-3333-4242";  // an account of no one here
  const std::string documented =
      "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + user + ")(A;;0x12019b;;;IU)";
  const std::string ownerOnly = "D:P(A;;GA;;;" + user + ")";
  struct TCase {
    const char* name;
    std::string dacl;     // SDDL; the owner is always our user
    std::string refusal;  // what the failure's detail holds; empty: accepted
  };
  const TCase cases[] = {
      {"documented DACL", documented, ""},
      {"documented DACL and a deny entry", "D:P(D;;GA;;;" + stranger + ")" + documented.substr(4),
       ""},
      {"interactive users may read", ownerOnly + "(A;;GR;;;IU)", ""},
      {"inherit-only full access for everyone", ownerOnly + "(A;IO;GA;;;WD)", ""},
      {"system and administrators hold everything", ownerOnly + "(A;;GA;;;SY)(A;;GA;;;BA)", ""},
      {"interactive users: GENERIC_WRITE", ownerOnly + "(A;;GW;;;IU)", "add instances"},
      {"everyone: FILE_APPEND_DATA", ownerOnly + "(A;;0x4;;;WD)", "add instances"},
      {"users: GENERIC_READ | GENERIC_WRITE", ownerOnly + "(A;;GRGW;;;BU)", "add instances"},
      {"another account: GENERIC_ALL", ownerOnly + "(A;;GA;;;" + stranger + ")",
       "pipe lets " + stranger + " add instances"},
      {"interactive users: WRITE_DAC", ownerOnly + "(A;;WD;;;IU)", "change its owner or DACL"},
      {"everyone: WRITE_OWNER", ownerOnly + "(A;;WO;;;WD)", "change its owner or DACL"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TSddlSecurity security("O:" + user + c.dacl);
    ASSERT_NE(security.Attributes(), nullptr) << c.dacl;
    CheckServedWith(security.Attributes(), c.refusal);
  }

  // A null DACL lets everybody do anything (built by hand: Wine reads "D:NO_ACCESS_CONTROL" as an
  // empty DACL, which grants nothing).
  {
    SCOPED_TRACE("null DACL");
    std::vector<BYTE> own = OwnUserSid();
    SECURITY_DESCRIPTOR descriptor;
    ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorOwner(&descriptor, own.data(), FALSE));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
    CheckServedWith(&attributes, "no DACL");
  }
}

// Object entries allow as well: the SID in them follows the object type GUIDs present.
TEST_F(PipesSecurity, AnObjectEntryThatLetsAnotherAccountServeThePipeIsReadToo) {
  const std::string stranger = "S-1-5-21-1111-2222-3333-4242";
  const GUID someType = {
      0xbf967aba, 0x0de6, 0x11d0, {0xa2, 0x85, 0x00, 0xaa, 0x00, 0x30, 0x49, 0xe2}};
  for (const GUID* type : {static_cast<const GUID*>(nullptr), &someType}) {
    SCOPED_TRACE(type == nullptr ? "object entry" : "object entry with a type");
    TObjectEntrySecurity security(FILE_APPEND_DATA, type, stranger);
    ASSERT_NE(security.Attributes(), nullptr);
    HANDLE probe = CreateNamedPipeA(path_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 1, 0, 0,
                                    0, security.Attributes());
    if (probe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_INVALID_SECURITY_DESCR) {
      GTEST_SKIP() << "this system does not store object entries on a pipe (Wine does not)";
    }
    ASSERT_NE(probe, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(probe);
    CheckServedWith(security.Attributes(), "pipe lets " + stranger + " add instances");
  }
}

// The RunAs server's pipes (AnyAccount) carry the DACL the protocol documents: protected, full
// access for LocalSystem, Administrators and the owner, and for interactive users what a client
// of ours asks for but not the right to add instances. Read back as the system stores it
// (Windows maps generic rights when it stores them, Wine does not: compared mapped).
TEST_F(PipesSecurity, AnAnyAccountServersPipeCarriesTheDocumentedDacl) {
  TPipeServer server;
  server.SetPipeName(name_);
  server.SetAdmission(TPipeAdmission::AnyAccount);
  server.SetActive(true);
  HANDLE pipe = INVALID_HANDLE_VALUE;
  ASSERT_TRUE(test::PumpUntil([&] {
    pipe = CreateFileA(path_.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    return pipe != INVALID_HANDLE_VALUE;
  }));
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(pipe, SE_KERNEL_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                            &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  const std::string user = test::SidText(OwnUserSid().data());
  EXPECT_EQ(owner != nullptr ? test::SidText(owner) : "", user);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  EXPECT_NE(control & SE_DACL_PROTECTED, 0);
  EXPECT_EQ(test::MappedDaclEntries(dacl), test::DocumentedServerDacl(user));
  LocalFree(descriptor);
  CloseHandle(pipe);

  // Our own client passes its check against it and can talk (once the server has its next
  // instance out: the reader above took the first).
  TPipeClient client;
  PointAtPipe(client, os::UserName());
  EXPECT_TRUE(test::PumpUntil([&] { return client.Connect(0); })) << client.LastFailure().detail;
  client.Disconnect(true);
}

// The account a server reads for each admitted client is its token user as DOMAIN\name, the same
// for both admissions (OwnAccount knows it is its own; AnyAccount reads the client's token).
TEST_F(PipesSecurity, AServerNamesTheAccountOfEachClient) {
  char name[256] = {};
  char domain[256] = {};
  DWORD nameSize = sizeof name;
  DWORD domainSize = sizeof domain;
  SID_NAME_USE use;
  std::vector<BYTE> own = OwnUserSid();
  ASSERT_TRUE(LookupAccountSidA(nullptr, own.data(), name, &nameSize, domain, &domainSize, &use));
  const std::string expected = std::string(domain) + "\\" + name;
  for (TPipeAdmission admission : {TPipeAdmission::OwnAccount, TPipeAdmission::AnyAccount}) {
    SCOPED_TRACE(admission == TPipeAdmission::OwnAccount ? "own account" : "any account");
    TPipeServer server;
    server.SetPipeName(name_);
    server.SetAdmission(admission);
    std::uint32_t number = 0;
    server.OnPipeMessage = [&](void*, std::uint32_t pipe, TStream&) { number = pipe; };
    server.SetActive(true);
    TPipeClient client;
    PointAtPipe(client, os::UserName());
    ASSERT_TRUE(test::PumpUntil([&] { return client.Connect(0); }));
    ASSERT_TRUE(client.Write("x", 1));
    ASSERT_TRUE(test::PumpUntil([&] { return number != 0; }));
    EXPECT_EQ(server.ClientAccount(number), expected);
    client.Disconnect(true);
    server.SetActive(false);
  }
}

}  // namespace
}  // namespace zrv

namespace zrv {
namespace {

// ---- What only Windows itself shows: the access checks Wine does not make ----

// The rights our client opens a pipe with (pipes_win.cpp): read and write its messages and read
// the pipe's security, never FILE_APPEND_DATA (adding an instance).
constexpr DWORD kClientRights = FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES |
                                FILE_WRITE_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;

// What a process acting as another account meets at our pipe `path`: whether it could open it
// (and the error if not), and whether it could add an instance (and the error if not).
struct TStrangerResult {
  bool opened = false;
  DWORD openError = 0;
  bool added = false;
  DWORD addError = 0;
};

TStrangerResult TryAsStranger(HANDLE token, const std::string& path) {
  TStrangerResult result;
  const bool ran = test::RunAs(token, [&] {
    HANDLE client = CreateFileA(path.c_str(), kClientRights, 0, nullptr, OPEN_EXISTING,
                                SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    result.openError = GetLastError();
    result.opened = client != INVALID_HANDLE_VALUE;
    if (result.opened) CloseHandle(client);
    HANDLE instance = CreateNamedPipeA(path.c_str(), PIPE_ACCESS_DUPLEX,
                                       PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                       PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    result.addError = GetLastError();
    result.added = instance != INVALID_HANDLE_VALUE;
    if (result.added) CloseHandle(instance);
  });
  EXPECT_TRUE(ran) << "could not act as the second account";
  return result;
}

class NeedsSecondAccountPipes : public PipesSecurity {
 protected:
  // The second account's token of a logon of `type`, or an invalid handle when the system refuses
  // that logon (then the test fails, saying why, unless the account may not log on that way).
  os::THandle LogOnSecond(const test::TAccount& account, DWORD type) {
    std::string why;
    os::THandle token = test::LogOn(account, type, why);
    if (!token) ADD_FAILURE() << why;
    return token;
  }
  // Serves our pipe name_ with `admission` and waits until it has an instance waiting.
  void Serve(TPipeServer& server, TPipeAdmission admission) {
    server.SetPipeName(name_);
    server.SetAdmission(admission);
    server.SetActive(true);
    ASSERT_TRUE(test::PumpUntil([&] { return WaitNamedPipeA(path_.c_str(), 1) != FALSE; }));
  }
};

// A second standard user, logged on at the console as another user of the machine would be,
// cannot open the agent's per-user pipe, and adds an instance neither to it nor to the RunAs
// server's pipes (which it may use: their DACL lets interactive users read and write, not add
// instances). Each attempt is refused by the system with access denied.
TEST_F(NeedsSecondAccountPipes, ASecondUserCanNeitherOpenNorAddAnInstanceOfOurPipes) {
  ZRV_NEEDS_WINDOWS("runs every process as one user and enforces no access check");
  ZRV_NEEDS_SECOND_ACCOUNT(account);
  os::THandle token = LogOnSecond(*account, LOGON32_LOGON_INTERACTIVE);
  ASSERT_TRUE(token);
  struct TCase {
    const char* name;
    TPipeAdmission admission;
    bool mayOpen;
  };
  const TCase cases[] = {{"the per-user pipe", TPipeAdmission::OwnAccount, false},
                         {"a RunAs server's pipe", TPipeAdmission::AnyAccount, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TPipeServer server;
    Serve(server, c.admission);
    const TStrangerResult result = TryAsStranger(token.Get(), path_);
    EXPECT_EQ(result.opened, c.mayOpen) << result.openError;
    if (!c.mayOpen) {
      EXPECT_EQ(result.openError, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    EXPECT_FALSE(result.added);
    EXPECT_EQ(result.addError, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    server.SetActive(false);
  }
}

// A token without the INTERACTIVE group (a network logon of the same second user) opens neither
// pipe: the RunAs server's pipes let interactive users in, nobody else of another account.
TEST_F(NeedsSecondAccountPipes, ATokenWithoutTheInteractiveGroupOpensNeitherPipe) {
  ZRV_NEEDS_WINDOWS("runs every process as one user and enforces no access check");
  ZRV_NEEDS_SECOND_ACCOUNT(account);
  os::THandle token = LogOnSecond(*account, LOGON32_LOGON_NETWORK);
  ASSERT_TRUE(token);
  ASSERT_FALSE(test::TokenHasGroup(token.Get(), "S-1-5-4")) << "a network logon is interactive";
  for (TPipeAdmission admission : {TPipeAdmission::OwnAccount, TPipeAdmission::AnyAccount}) {
    SCOPED_TRACE(admission == TPipeAdmission::OwnAccount ? "per-user pipe" : "RunAs pipe");
    TPipeServer server;
    Serve(server, admission);
    const TStrangerResult result = TryAsStranger(token.Get(), path_);
    EXPECT_FALSE(result.opened);
    EXPECT_EQ(result.openError, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(result.added);
    server.SetActive(false);
  }
}

// Who may be named a pipe's owner: the agent trusts a RunAs server by its pipe's owner (LocalSystem
// or Administrators for the default account), which holds only because Windows lets a process
// name no owner but its own user, a group of its token marked as a possible owner (Administrators
// for an elevated administrator), or anyone with the restore privilege enabled.
TEST_F(NeedsSecondAccountPipes, AStandardUserMayNameOnlyItselfAsAPipesOwner) {
  ZRV_NEEDS_WINDOWS("lets any process name any owner");
  ZRV_NEEDS_SECOND_ACCOUNT(account);
  os::THandle token = LogOnSecond(*account, LOGON32_LOGON_INTERACTIVE);
  ASSERT_TRUE(token);
  const std::string second = test::SidText(test::TokenUserSid(token.Get()).data());
  ASSERT_FALSE(second.empty());
  struct TCase {
    const char* name;
    std::string owner;  // SDDL
    bool allowed;
  };
  const TCase cases[] = {
      {"itself", second, true}, {"LocalSystem", "SY", false}, {"Administrators", "BA", false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TSddlSecurity security("O:" + c.owner + "D:P(A;;GA;;;" + second + ")");
    ASSERT_NE(security.Attributes(), nullptr);
    bool created = false;
    DWORD error = 0;
    ASSERT_TRUE(test::RunAs(token.Get(), [&] {
      HANDLE pipe = ServeRaw(security.Attributes());
      error = GetLastError();
      created = pipe != INVALID_HANDLE_VALUE;
      if (created) CloseHandle(pipe);
    }));
    EXPECT_EQ(created, c.allowed) << error;
    if (!c.allowed) {
      EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_OWNER));
    }
  }
  // This process, an elevated administrator in the Windows job, may name Administrators but not
  // LocalSystem (its restore privilege is not enabled).
  if (test::ElevatedAdministrator()) {
    for (const auto& [owner, allowed] : {std::pair{"BA", true}, std::pair{"SY", false}}) {
      SCOPED_TRACE(std::string("this process names ") + owner);
      test::TSddlSecurity security(std::string("O:") + owner + "D:P(A;;GA;;;BA)");
      HANDLE pipe = ServeRaw(security.Attributes());
      const DWORD error = GetLastError();
      EXPECT_EQ(pipe != INVALID_HANDLE_VALUE, allowed) << error;
      if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
    }
  }
}

// Another user that holds the first instance of our per-user pipe's name keeps our server out
// (it creates only first instances) and our clients away (its pipe is not ours to open, nor owned
// by our user); once it lets go, our server takes the name.
TEST_F(NeedsSecondAccountPipes, AnotherUsersFirstInstanceKeepsOurServerOut) {
  ZRV_NEEDS_WINDOWS("ignores FILE_FLAG_FIRST_PIPE_INSTANCE and runs every process as one user");
  ZRV_NEEDS_SECOND_ACCOUNT(account);
  os::THandle token = LogOnSecond(*account, LOGON32_LOGON_INTERACTIVE);
  ASSERT_TRUE(token);
  HANDLE foreign = INVALID_HANDLE_VALUE;
  ASSERT_TRUE(test::RunAs(token.Get(), [&] { foreign = ServeRaw(nullptr); }));
  ASSERT_NE(foreign, INVALID_HANDLE_VALUE) << "the second user could not take the name";

  TPipeTimings timings;
  timings.createRetryMs = 20;
  TPipeServer server(timings);
  server.SetPipeName(name_);
  server.SetActive(true);
  test::PumpFor(std::chrono::milliseconds(300));
  TPipeClient client;
  PointAtPipe(client, os::UserName());
  EXPECT_FALSE(client.Connect(500)) << "our client reached another user's pipe";
  EXPECT_EQ(server.ClientCount(), 0);

  CloseHandle(foreign);
  EXPECT_TRUE(test::PumpUntil([&] { return client.Connect(0); })) << client.LastFailure().detail;
  EXPECT_TRUE(test::PumpUntil([&] { return server.ClientCount() == 1; }));
  client.Disconnect(true);
}

}  // namespace
}  // namespace zrv

namespace zrv {
namespace {

// A service installed for one test and removed after it (stopped first): zrv_pipe_service as
// LocalSystem, demand start. Needs an elevated administrator.
class TTemporaryService {
 public:
  explicit TTemporaryService(const std::string& name) : name_(name) {
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
    if (manager_ == nullptr) return;
    const std::string binary = "\"" + test::BinDir() + "zrv_pipe_service.exe\"";
    service_ = CreateServiceA(manager_, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                              binary.c_str(), nullptr, nullptr, nullptr, nullptr /* LocalSystem */,
                              nullptr);
  }
  ~TTemporaryService() {
    if (service_ != nullptr) {
      SERVICE_STATUS status = {};
      ControlService(service_, SERVICE_CONTROL_STOP, &status);
      test::WaitUntil([&] {
        return QueryServiceStatus(service_, &status) && status.dwCurrentState == SERVICE_STOPPED;
      });
      DeleteService(service_);
      CloseServiceHandle(service_);
    }
    if (manager_ != nullptr) CloseServiceHandle(manager_);
  }
  TTemporaryService(const TTemporaryService&) = delete;
  TTemporaryService& operator=(const TTemporaryService&) = delete;

  bool Installed() const { return service_ != nullptr; }
  // Starts it with `args` and waits until it runs.
  bool Start(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    if (!StartServiceA(service_, static_cast<DWORD>(argv.size()), argv.data())) return false;
    SERVICE_STATUS status = {};
    return test::WaitUntil([&] {
      return QueryServiceStatus(service_, &status) && status.dwCurrentState == SERVICE_RUNNING;
    });
  }
  // The service's own SID (NT SERVICE\<name>), as SDDL text.
  std::string ServiceSid() const {
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    DWORD sidSize = static_cast<DWORD>(sid.size());
    char domain[256];
    DWORD domainSize = sizeof domain;
    SID_NAME_USE use;
    const std::string account = "NT SERVICE\\" + name_;
    if (!LookupAccountNameA(nullptr, account.c_str(), sid.data(), &sidSize, domain, &domainSize,
                            &use)) {
      return "";
    }
    return test::SidText(sid.data());
  }

 private:
  std::string name_;
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

class NeedsAdminPipes : public PipesSecurity {};

// A RunAs server of LocalSystem, played by a service, with the DACL docs/protocol.md documents
// and with those servers commonly set: what our client (trusting LocalSystem, as the agent does by
// default) makes of each, and the reason it gives.
TEST_F(NeedsAdminPipes, ALocalSystemServerIsJudgedByItsPipesSecurity) {
  ZRV_NEEDS_WINDOWS("has no service of LocalSystem and enforces no access check");
  ZRV_NEEDS_ADMIN();
  const std::string documented = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;IU)";
  struct TCase {
    const char* name;
    std::string security;  // zrv_pipe_service's <security>; "@" stands for the service's SID
    std::string refusal;   // in the failure's detail; empty: accepted
  };
  const TCase cases[] = {
      {"the documented DACL", "O:SY" + documented, ""},
      {"the documented DACL, owner left to the token", documented, ""},
      {"no descriptor: the system's default", "default", ""},
      {"no DACL", "null", "no DACL"},
      {"users may read and write", "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;BU)",
       "add instances"},
      {"full access for the service's SID", "O:SY" + documented + "(A;;GA;;;@)", "add instances"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TTemporaryService service(test::UniqueName("ZRVTestPipe"));
    ASSERT_TRUE(service.Installed()) << GetLastError();
    std::string security = c.security;
    if (const std::size_t at = security.find('@'); at != std::string::npos) {
      const std::string sid = service.ServiceSid();
      ASSERT_FALSE(sid.empty());
      security.replace(at, 1, sid);
    }
    const std::string pipeName = test::UniqueName("zrv_sys_");
    ASSERT_TRUE(service.Start({pipeName, security})) << GetLastError();
    const std::string path = "\\\\.\\pipe\\" + pipeName;
    ASSERT_TRUE(test::PumpUntil([&] { return WaitNamedPipeA(path.c_str(), 1) != FALSE; }));
    TPipeClient client;
    client.SetPipeName(pipeName);
    client.SetServerAccount("SYSTEM");
    const bool accepted = client.Connect(1000);
    EXPECT_EQ(accepted, c.refusal.empty()) << client.LastFailure().detail;
    if (!c.refusal.empty()) {
      EXPECT_EQ(client.LastFailure().kind, TFailureKind::Refused);
      EXPECT_NE(client.LastFailure().detail.find(c.refusal), std::string::npos)
          << client.LastFailure().detail;
    }
    client.Disconnect(true);
  }
}

}  // namespace
}  // namespace zrv
