// Linux only: where the pipes live (platform/os/places_posix.h). The RunAs server's directory is
// trusted only when nobody but root and the server's account can write it or any of its parents;
// path sockets are served under their lock (a dead server's file is replaced, a live server's
// never taken) and removed when the server stops; the server's pipes admit every account and name
// each client's account.
#include "platform/os/places_posix.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "platform/app/app.h"
#include "platform/os/socket_posix.h"
#include "platform/os/user.h"
#include "platform/pipes/pipes.h"
#include "tests/support/attacker_posix.h"
#include "tests/support/env.h"
#include "tests/support/test_support.h"

namespace zrv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A fresh directory beside the test program (the build tree, whose directories pass the check),
// removed with its contents at the end.
class TTrustedBase {
 public:
  TTrustedBase() : path_(os::ExeDirectory() + test::UniqueName("places-")) {
    mkdir(path_.c_str(), 0755);
    chmod(path_.c_str(), 0755);
  }
  ~TTrustedBase() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TTrustedBase(const TTrustedBase&) = delete;
  TTrustedBase& operator=(const TTrustedBase&) = delete;
  // Makes directory `name` (with its parents) below the base with `mode`; its path.
  std::string Dir(const std::string& name, mode_t mode) const {
    const std::string path = path_ + "/" + name;
    fs::create_directories(path);
    chmod(path.c_str(), mode);
    return path;
  }
  const std::string& Path() const { return path_; }

 private:
  const std::string path_;
};

std::optional<uid_t> NobodyUid() {
  const std::optional<test::TAccount> nobody = test::NobodyAccount();
  if (!nobody) return std::nullopt;
  return nobody->uid;
}

struct TDirCase {
  const char* name;
  // Makes the directory to check below `base`, for a server of `account`; its path.
  std::function<std::string(const TTrustedBase& base)> make;
  bool needsRoot;          // chowns to another account
  std::string account;     // the server's account; empty: this process's
  const char* distrust;    // the end of the answer; nullptr: trusted
  const char* faultyPart;  // the part of the path the answer names (below the base)
};

std::ostream& operator<<(std::ostream& out, const TDirCase& c) { return out << c.name; }

std::vector<TDirCase> DirCases() {
  const auto plain = [](const TTrustedBase& base) { return base.Dir("good", 0755); };
  const auto toNobody = [](const std::string& path) {
    if (chown(path.c_str(), *NobodyUid(), static_cast<gid_t>(-1)) != 0) return std::string();
    return path;
  };
  return {
      {"Good", plain, false, "", nullptr, nullptr},
      {"TrailingSlash", [&](const TTrustedBase& b) { return plain(b) + "/"; }, false, "", nullptr,
       nullptr},
      {"Symlink",
       [&](const TTrustedBase& b) {
         const std::string link = b.Path() + "/link";
         return symlink(plain(b).c_str(), link.c_str()) == 0 ? link : std::string();
       },
       false, "", ": is a symbolic link", "link"},
      {"NotADirectory",
       [](const TTrustedBase& b) {
         const std::string file = b.Path() + "/file";
         std::fclose(std::fopen(file.c_str(), "w"));
         return file;
       },
       false, "", ": is not a directory", "file"},
      {"WrongOwner", [&](const TTrustedBase& b) { return toNobody(b.Dir("theirs", 0755)); }, true,
       "root", ", not by root or root", "theirs"},
      {"OwnedByTheServersAccount",
       [&](const TTrustedBase& b) { return toNobody(b.Dir("server", 0755)); }, true, "nobody",
       nullptr, nullptr},
      {"GroupWritable", [](const TTrustedBase& b) { return b.Dir("gw", 0775); }, false, "",
       ": writable by its group", "gw"},
      {"WorldWritable", [](const TTrustedBase& b) { return b.Dir("ow", 0757); }, false, "",
       ": writable by every account", "ow"},
      {"StickyWorldWritable", [](const TTrustedBase& b) { return b.Dir("tmp", 01757); }, false, "",
       ": writable by every account", "tmp"},
      {"ParentWorldWritable",
       [](const TTrustedBase& b) {
         b.Dir("open", 0757);
         return b.Dir("open/run", 0755);
       },
       false, "", ": writable by every account", "open"},
      // A parent like /tmp: root's, sticky, writable by all. Nobody else can rename or remove
      // what lies in it, so a directory of root's below it is still trusted.
      {"BelowARootStickyParent",
       [](const TTrustedBase& b) {
         b.Dir("shared", 01777);
         return b.Dir("shared/run", 0755);
       },
       true, "", nullptr, nullptr},
      // The same parent of another account's: its owner could swap what lies in it.
      {"BelowAStickyParentOfAnotherAccount",
       [&](const TTrustedBase& b) {
         if (toNobody(b.Dir("theirs-shared", 01777)).empty()) return std::string();
         return b.Dir("theirs-shared/run", 0755);
       },
       true, "root", ", not by root or root", "theirs-shared"},
      {"DotDot", [&](const TTrustedBase& b) { return plain(b) + "/../good"; }, false, "",
       ": not a plain absolute path", "good/../good"},
      {"Relative", [](const TTrustedBase&) { return std::string("run/zrv"); }, false, "",
       ": not a plain absolute path", nullptr},
  };
}

class DirectoryTrust : public testing::TestWithParam<TDirCase> {};

TEST_P(DirectoryTrust, OnlyADirectoryNobodyElseCanWriteIsTrusted) {
  const TDirCase& c = GetParam();
  if (c.needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root, to give a directory away";
  if (c.needsRoot && !NobodyUid()) GTEST_SKIP() << "no account nobody";
  TTrustedBase base;
  ASSERT_EQ(os::DirectoryDistrust(base.Path(), os::UserName()), "") << "the build tree itself";
  const std::string dir = c.make(base);
  ASSERT_FALSE(dir.empty());
  const std::string account = c.account.empty() ? os::UserName() : c.account;
  const std::string answer = os::DirectoryDistrust(dir, account);
  if (c.distrust == nullptr) {
    EXPECT_EQ(answer, "");
    return;
  }
  EXPECT_TRUE(answer.ends_with(c.distrust)) << answer;
  if (c.faultyPart != nullptr) {
    EXPECT_TRUE(answer.starts_with(base.Path() + "/" + c.faultyPart + ":")) << answer;
  }
}

INSTANTIATE_TEST_SUITE_P(Places, DirectoryTrust, testing::ValuesIn(DirCases()),
                         [](const auto& info) { return std::string(info.param.name); });

class PlacesTest : public testing::Test {
 protected:
  void SetUp() override {
    Application().ResetForTest();
    name_ = test::UniqueName("zrv_places_");
  }
  // A server of our pipe at `place` with `admission`, active.
  std::unique_ptr<TPipeServer> Serve(TPipePlace place,
                                     TPipeAdmission admission = TPipeAdmission::OwnAccount) {
    TPipeTimings timings;
    timings.createRetryMs = 10;
    auto server = std::make_unique<TPipeServer>(timings);
    server->SetPipeName(name_);
    server->SetPlace(place);
    server->SetAdmission(admission);
    server->SetActive(true);
    return server;
  }
  TPipeClient& Client(TPipePlace place) {
    client_.SetPipeName(name_);
    client_.SetPlace(place);
    client_.SetServerAccount(os::UserName());
    return client_;
  }

  std::string name_;
  TPipeClient client_;
};

// Binds and listens on a socket at `path` and closes it: the file a dead server leaves behind.
void LeaveDeadSocket(const std::string& path) {
  const int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un address;
  const socklen_t length = os::PathAddress(path, address);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(s, 1), 0);
  close(s);
}

TEST_F(PlacesTest, TheServersPipeIsItsDirectorysSocketAndGoesWithIt) {
  TTrustedBase base;
  test::TScopedEnv dir("ZRV_RUNAS_DIR", base.Path() + "/run");  // made by the server
  const std::string path = os::ServerPipePath(name_);
  EXPECT_FALSE(Client(TPipePlace::Server).Connect(0));
  EXPECT_EQ(client_.LastFailure().kind, TFailureKind::NoServer) << "no directory yet";

  fs::create_directory(base.Path() + "/run");
  LeaveDeadSocket(path);
  auto server = Serve(TPipePlace::Server);
  ASSERT_TRUE(test::PumpUntil([&] { return client_.Connect(100); })) << "the dead one replaced";
  struct stat info {};
  ASSERT_EQ(lstat((base.Path() + "/run").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  ASSERT_EQ(lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  client_.Disconnect(true);

  // A second server of the same place does not take the live one's socket.
  auto second = Serve(TPipePlace::Server);
  EXPECT_TRUE(test::PumpUntil([&] { return second->ListenFailure().kind == TFailureKind::Busy; }));
  server->SetActive(false);
  EXPECT_TRUE(test::PumpUntil([&] { return second->ListenFailure().kind == TFailureKind::None; }));
  second->SetActive(false);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << "removed when it stopped serving";
  EXPECT_FALSE(client_.Connect(0));
  EXPECT_EQ(client_.LastFailure().kind, TFailureKind::NoServer);
}

TEST_F(PlacesTest, AClientRefusesADirectoryOthersCanWriteAndSaysWhy) {
  TTrustedBase base;
  const std::string open = base.Dir("open", 0775);
  test::TScopedEnv dir("ZRV_RUNAS_DIR", open);
  auto server = Serve(TPipePlace::Server);
  ASSERT_TRUE(test::PumpUntil([&] { return fs::exists(os::ServerPipePath(name_)); }));
  EXPECT_FALSE(Client(TPipePlace::Server).Connect(100));
  EXPECT_EQ(client_.LastFailure().kind, TFailureKind::Refused);
  EXPECT_EQ(client_.LastFailure().detail, open + ": writable by its group");
  chmod(open.c_str(), 0755);
  EXPECT_TRUE(client_.Connect(100));
}

TEST_F(PlacesTest, APathThatDoesNotFitAnAddressIsNeverCutShort) {
  TTrustedBase base;
  const std::string deep = base.Dir(std::string(100, 'd'), 0755);
  test::TScopedEnv dir("ZRV_RUNAS_DIR", deep);
  auto server = Serve(TPipePlace::Server);
  EXPECT_TRUE(
      test::PumpUntil([&] { return server->ListenFailure().kind == TFailureKind::NameTooLong; }));
  EXPECT_FALSE(Client(TPipePlace::Server).Connect(0));
  EXPECT_EQ(client_.LastFailure().kind, TFailureKind::NoServer);
}

// With a private runtime directory the user's own pipe is a socket there; without one it is the
// abstract name, and the client finds whichever is served.
TEST_F(PlacesTest, TheUsersPipeLivesInThePrivateRuntimeDirectory) {
  TTrustedBase base;
  const std::string runtime = base.Dir("runtime", 0700);
  for (const bool withRuntime : {true, false}) {
    SCOPED_TRACE(withRuntime ? "runtime directory" : "abstract name");
    test::TScopedEnv xdg("XDG_RUNTIME_DIR", withRuntime ? runtime : "", !withRuntime);
    const std::string path = runtime + "/" + name_;
    if (withRuntime) LeaveDeadSocket(path);
    auto server = Serve(TPipePlace::User);
    ASSERT_TRUE(test::PumpUntil([&] { return Client(TPipePlace::User).Connect(100); }));
    EXPECT_EQ(os::UserPipeClientPath(name_), withRuntime ? path : "");
    client_.Disconnect(true);
    server->SetActive(false);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  }
}

// The server's pipes admit every account and say which one each client runs under.
TEST_F(PlacesTest, AServerAdmittingAnyAccountNamesTheClientsAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to connect as nobody";
  if (!test::NobodyAccount()) GTEST_SKIP() << "no account nobody";
  TTrustedBase base;
  test::TScopedEnv dir("ZRV_RUNAS_DIR", base.Dir("run", 0755));
  std::vector<std::uint32_t> pipes;
  auto server = Serve(TPipePlace::Server, TPipeAdmission::AnyAccount);
  server->OnPipeMessage = [&](void*, std::uint32_t pipe, TStream&) { pipes.push_back(pipe); };
  ASSERT_TRUE(test::PumpUntil([&] { return fs::exists(os::ServerPipePath(name_)); }));
  sockaddr_un address;
  const socklen_t length = os::PathAddress(os::ServerPipePath(name_), address);

  test::TNobodyChild child([&] {
    const int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), length) != 0) return 91;
    if (send(s, "nobody", 6, MSG_NOSIGNAL) != 6) return 92;
    char byte;
    return recv(s, &byte, 1, 0) == 0 ? 0 : 93;  // until the server closes
  });
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(test::PumpUntil([&] { return !pipes.empty(); }));
  EXPECT_EQ(server->ClientAccount(pipes[0]), "nobody");
  server->SetActive(false);
  const std::optional<int> exitCode = child.WaitExit();
  ASSERT_TRUE(exitCode.has_value());
  EXPECT_EQ(*exitCode, 0);
}

}  // namespace
}  // namespace zrv
