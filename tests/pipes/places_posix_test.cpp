// Linux only: where the pipes live (platform/os/places_posix.h). The user's own pipe is in a
// directory nobody else can enter, whatever $XDG_RUNTIME_DIR holds, and never at an abstract name.
// The RunAs server's directory is trusted only when nobody but root and the server's account can
// write it or any of its parents;
// path sockets are served under their lock (a dead server's file is replaced, a live server's
// never taken) and removed when the server stops; the server's pipes admit every account and name
// each client's account.
#include "platform/os/places_posix.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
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
  ASSERT_EQ(os::DirectoryDistrust(base.Path(), os::UserName()).detail, "")
      << "the build tree itself";
  const std::string dir = c.make(base);
  ASSERT_FALSE(dir.empty());
  const std::string account = c.account.empty() ? os::UserName() : c.account;
  const std::string answer = os::DirectoryDistrust(dir, account).detail;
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
    Application().ResetForTesting();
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

// Where the user's own sockets go, by the state of $XDG_RUNTIME_DIR: there when it is a 0700
// directory of ours and the socket's path fits an address, else the user's own directory under
// /tmp, and the note says why. A client looks by the same rule and finds the same path.
struct TUserDirCase {
  const char* name;
  // Makes the runtime directory below `base`; its path, or nullopt to leave the variable unset.
  std::function<std::optional<std::string>(const TTrustedBase& base)> make;
  bool needsRoot;
  const char* note;  // the note's end; nullptr: the runtime directory is taken
};

std::ostream& operator<<(std::ostream& out, const TUserDirCase& c) { return out << c.name; }

// A directory whose socket paths do not fit an address: the base, then enough 'd's that a pipe
// name of `pipeNameLength` makes a path one byte longer than an address holds.
std::string DeepDir(const TTrustedBase& base, std::size_t pipeNameLength) {
  const std::size_t want = sizeof(sockaddr_un::sun_path) - 1 - pipeNameLength;
  const std::size_t room = want > base.Path().size() + 1 ? want - base.Path().size() - 1 : 1;
  return base.Dir(std::string(room, 'd'), 0700);
}

std::vector<TUserDirCase> UserDirCases() {
  return {
      {"Private", [](const TTrustedBase& b) { return b.Dir("runtime", 0700); }, false, nullptr},
      {"Unset", [](const TTrustedBase&) { return std::nullopt; }, false,
       "XDG_RUNTIME_DIR is not set"},
      {"OpenToOthers", [](const TTrustedBase& b) { return b.Dir("open", 0755); }, false,
       " is not a 0700 directory of this user's"},
      {"Relative", [](const TTrustedBase&) { return std::string("run/user"); }, false,
       " is not a 0700 directory of this user's"},
      // A directory another account controls (it could plant a socket there).
      {"AnotherAccounts",
       [](const TTrustedBase& b) -> std::optional<std::string> {
         const std::string dir = b.Dir("theirs", 0700);
         if (chown(dir.c_str(), *NobodyUid(), static_cast<gid_t>(-1)) != 0) return "";
         return dir;
       },
       true, " is not a 0700 directory of this user's"},
      {"TooLongForAnAddress",
       [](const TTrustedBase& b) { return DeepDir(b, std::string("zrv_places_").size() + 20); },
       false, " bytes"},
  };
}

class UserSocketPlace : public testing::TestWithParam<TUserDirCase> {
 protected:
  void SetUp() override { Application().ResetForTesting(); }
};

TEST_P(UserSocketPlace, TheUsersPipeGoesToADirectoryOfItsOwnAndTheClientFindsIt) {
  const TUserDirCase& c = GetParam();
  if (c.needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root, to give a directory away";
  if (c.needsRoot && !NobodyUid()) GTEST_SKIP() << "no account nobody";
  TTrustedBase base;
  const std::optional<std::string> runtime = c.make(base);
  ASSERT_TRUE(!runtime || !runtime->empty());
  test::TScopedEnv xdg("XDG_RUNTIME_DIR", runtime.value_or(""), !runtime);
  // The length DeepDir made room for: "zrv_places_" and a 20-character unique part at most.
  std::string name = test::UniqueName("zrv_places_");
  name.resize(std::string("zrv_places_").size() + 20, 'x');

  TResult<os::TUserSocketDir> place = os::UserSocketDir(name.size());
  ASSERT_TRUE(place) << place.Failure().detail;
  const std::string own = "/tmp/ZRVAgent-" + std::to_string(geteuid());
  if (c.note == nullptr) {
    EXPECT_EQ(place.Value().dir, *runtime);
    EXPECT_EQ(place.Value().note, "");
  } else {
    EXPECT_EQ(place.Value().dir, own);
    EXPECT_TRUE(place.Value().note.ends_with(c.note)) << place.Value().note;
    struct stat info {};
    ASSERT_EQ(lstat(own.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, geteuid());
  }

  // Served there, said so, and found there by a client of the same rule.
  TPipeTimings timings;
  timings.createRetryMs = 10;
  TPipeServer server(timings);
  server.SetPipeName(name);
  server.SetActive(true);
  const std::string path = place.Value().dir + "/" + name;
  EXPECT_EQ(server.Address().path, path);
  EXPECT_EQ(server.Address().note, place.Value().note);
  EXPECT_EQ(os::UserPipeClientPath(name), path);
  TPipeClient client;
  client.SetPipeName(name);
  client.SetServerAccount(os::UserName());
  ASSERT_TRUE(test::PumpUntil([&] { return client.Connect(100); }))
      << client.LastFailure().detail << "; listening: " << server.ListenFailure().detail;
  EXPECT_EQ(server.ListenFailure().kind, TFailureKind::None);
  client.Disconnect(true);
  server.SetActive(false);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << "removed when it stopped serving";
}

INSTANTIATE_TEST_SUITE_P(Places, UserSocketPlace, testing::ValuesIn(UserDirCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A runtime directory another account controls, with a socket of that account's planted under
// the pipe's name: the client never looks there, and reaches our own server instead.
TEST_F(PlacesTest, ASocketPlantedInAForeignRuntimeDirectoryDivertsNoClient) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to plant a socket as nobody";
  if (!NobodyUid()) GTEST_SKIP() << "no account nobody";
  TTrustedBase base;
  const std::string foreign = base.Dir("theirs", 0777);
  ASSERT_EQ(chown(foreign.c_str(), *NobodyUid(), static_cast<gid_t>(-1)), 0);
  chmod(foreign.c_str(), 0700);
  test::TScopedEnv xdg("XDG_RUNTIME_DIR", foreign);
  sockaddr_un address;
  const socklen_t length = os::PathAddress(foreign + "/" + name_, address);
  test::TNobodyChild planter([&] {
    const int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (bind(s, reinterpret_cast<const sockaddr*>(&address), length) != 0 || listen(s, 8) != 0) {
      return 90;
    }
    for (;;) pause();
  });
  ASSERT_TRUE(planter.Started());
  ASSERT_TRUE(test::PumpUntil([&] { return fs::exists(foreign + "/" + name_); }));

  auto server = Serve(TPipePlace::User);
  EXPECT_NE(server->Address().path, foreign + "/" + name_);
  EXPECT_TRUE(server->Address().note.ends_with(" is not a 0700 directory of this user's"))
      << server->Address().note;
  ASSERT_TRUE(test::PumpUntil([&] { return Client(TPipePlace::User).Connect(100); }))
      << client_.LastFailure().detail;
  client_.Disconnect(true);
  server->SetActive(false);
  planter.Kill();
}

// Another account took the user's own directory's name under /tmp first: the server makes a
// directory of its own process instead, and says so. Run in a child with a private /tmp (a mount
// namespace of its own), so that nothing else on this machine sees the taken name.
TEST(UserOwnDirTest, ATakenOwnDirectoryGivesWayToOneOfTheProcesssOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, for a private /tmp";
  if (!NobodyUid()) GTEST_SKIP() << "no account nobody";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // One thread here: only the calls under test, then _exit.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
      _exit(77);
    }
    unsetenv("XDG_RUNTIME_DIR");  // raw: the forked child's only thread
    const std::string own = "/tmp/ZRVAgent-" + std::to_string(geteuid());
    if (mkdir(own.c_str(), 0700) != 0 || chown(own.c_str(), *NobodyUid(), 0) != 0) _exit(10);
    if (!os::UserOwnDir(true).empty()) _exit(11);         // never trusted
    if (!os::UserPipeClientPath("p").empty()) _exit(12);  // nothing to look at
    TResult<os::TUserSocketDir> place = os::UserSocketDir(1);
    if (!place || !place.Value().dir.starts_with(own + "-")) _exit(13);
    if (!place.Value().note.ends_with(own + " is not a 0700 directory of this user's")) _exit(14);
    struct stat info {};
    if (lstat(place.Value().dir.c_str(), &info) != 0 || (info.st_mode & 0777) != 0700 ||
        info.st_uid != geteuid()) {
      _exit(15);
    }
    // Made once: the same directory for every socket of the process.
    TResult<os::TUserSocketDir> again = os::UserSocketDir(1);
    _exit(again && again.Value().dir == place.Value().dir ? 0 : 16);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of its own here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A relative ZRV_RUNAS_DIR is refused before anything is looked up, and the reason names it;
// the server does not serve there either.
TEST_F(PlacesTest, ARelativeServerDirectoryIsRefusedBeforeAnythingIsLookedUp) {
  test::TScopedEnv dir("ZRV_RUNAS_DIR", "relative-runas-dir");
  EXPECT_FALSE(Client(TPipePlace::Server).Connect(0));
  EXPECT_EQ(client_.LastFailure().kind, TFailureKind::Refused);
  EXPECT_EQ(client_.LastFailure().detail,
            "ZRV_RUNAS_DIR=relative-runas-dir: not a plain absolute path");
  auto server = Serve(TPipePlace::Server);
  EXPECT_TRUE(test::PumpUntil(
      [&] { return server->ListenFailure().kind == TFailureKind::InvalidArgument; }));
  EXPECT_FALSE(fs::exists("relative-runas-dir"));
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
