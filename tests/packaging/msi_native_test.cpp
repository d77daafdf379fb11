// Windows itself only: the Windows Installer package installed, upgraded and removed by msiexec,
// elevated, while an agent of the installed package runs: exit codes, the files, the Run value in
// the 64-bit registry view, and the agent afterwards. Under Wine (tests/packaging/msi_check) the
// same package is installed, but Wine has no Restart Manager to close a running agent for the
// installer, nor a real elevation.
//
// The packages come from the Windows job (they are built with wixl on Linux): ZRV_TEST_MSI names
// this version's, ZRV_TEST_MSI_OLDER an older build with the same upgrade code, and
// ZRV_TEST_MSI_VERSION this version (x.y.z).
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/test_support.h"
#include "tests/support/windows_native_win.h"

namespace zrv::test {
namespace {

using namespace std::chrono_literals;

constexpr char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr char kUninstallKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Runs msiexec with `args`, quietly and never restarting the machine; its exit code.
DWORD Msiexec(const std::string& args) {
  std::string line = "msiexec.exe " + args + " /qn /norestart";
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &info)) {
    return GetLastError();
  }
  CloseHandle(info.hThread);
  WaitForSingleObject(info.hProcess, 10 * 60 * 1000);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  return code;
}

// A string value under HKLM in the registry view `view` (KEY_WOW64_64KEY or KEY_WOW64_32KEY);
// nullopt when there is none.
std::optional<std::string> MachineValue(const char* key, const char* name, REGSAM view) {
  HKEY opened = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE | view, &opened) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  char data[1024] = {};
  DWORD size = sizeof data - 1;
  DWORD type = 0;
  const LSTATUS status =
      RegQueryValueExA(opened, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(opened);
  if (status != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  return std::string(data);
}

// The versions of the installed products named "Zarvinel RunAs Agent" (64-bit view).
std::vector<std::string> InstalledVersions() {
  std::vector<std::string> versions;
  HKEY uninstall = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_ENUMERATE_SUB_KEYS | KEY_WOW64_64KEY,
                    &uninstall) != ERROR_SUCCESS) {
    return versions;
  }
  char sub[256];
  for (DWORD i = 0;; ++i) {
    DWORD size = sizeof sub;
    if (RegEnumKeyExA(uninstall, i, sub, &size, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    const std::string key = std::string(kUninstallKey) + "\\" + sub;
    if (MachineValue(key.c_str(), "DisplayName", KEY_WOW64_64KEY) == "Zarvinel RunAs Agent") {
      versions.push_back(MachineValue(key.c_str(), "DisplayVersion", KEY_WOW64_64KEY).value_or(""));
    }
  }
  RegCloseKey(uninstall);
  return versions;
}

// The product version in the version resource of `path` ("x.y.z"); "" when it has none.
std::string FileVersion(const std::string& path) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  std::vector<BYTE> data(size);
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (size == 0 || !GetFileVersionInfoA(path.c_str(), 0, size, data.data()) ||
      !VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&info), &length)) {
    return "";
  }
  return std::to_string(HIWORD(info->dwProductVersionMS)) + "." +
         std::to_string(LOWORD(info->dwProductVersionMS)) + "." +
         std::to_string(HIWORD(info->dwProductVersionLS));
}

std::string ProgramFilesDir() {
  char dir[MAX_PATH] = {};
  const DWORD n = GetEnvironmentVariableA("ProgramW6432", dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) GetEnvironmentVariableA("ProgramFiles", dir, MAX_PATH);
  return dir;
}

class NeedsAdminMsi : public testing::Test {
 protected:
  void TearDown() override {
    for (DWORD id : ProcessesOfProgram(agentPath_)) EndProcess(id);
    if (!InstalledVersions().empty() && !msi_.empty()) Msiexec("/x \"" + msi_ + "\"");
  }
  std::string msi_;
  const std::string installDir_ = ProgramFilesDir() + "\\Zarvinel\\ZRVAgent";
  const std::string agentPath_ = installDir_ + "\\ZRVAgent.exe";
};

TEST_F(NeedsAdminMsi, InstalledUpgradedAndRemovedWhileAnAgentRuns) {
  ZRV_NEEDS_WINDOWS("has no Restart Manager and no real elevation");
  ZRV_NEEDS_ADMIN();
  msi_ = Env("ZRV_TEST_MSI");
  const std::string older = Env("ZRV_TEST_MSI_OLDER");
  const std::string version = Env("ZRV_TEST_MSI_VERSION");
  if (msi_.empty() || older.empty() || version.empty()) {
    GTEST_SKIP() << "needs the packages: ZRV_TEST_MSI, ZRV_TEST_MSI_OLDER and "
                    "ZRV_TEST_MSI_VERSION are not all set (the Windows job sets them)";
  }
  ASSERT_TRUE(InstalledVersions().empty()) << "the package is installed already";
  const std::string runValue = "\"" + agentPath_ + "\"";

  // The older package, and an agent of it running, as at a user's logon.
  ASSERT_EQ(Msiexec("/i \"" + older + "\""), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_TRUE(std::filesystem::exists(agentPath_));
  auto agent = std::make_unique<TTestProcess>(agentPath_, std::vector<std::string>{});
  ASSERT_TRUE(WaitUntil([&] { return !ProcessesOfProgram(agentPath_).empty(); }));

  // The upgrade closes the running agent (it ends with 0), replaces the files without asking for
  // a restart of the machine, and the agent runs again afterwards, from the new files.
  EXPECT_EQ(Msiexec("/i \"" + msi_ + "\""), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(agent->WaitExit(5s), std::optional<int>(0));
  EXPECT_EQ(InstalledVersions(), std::vector<std::string>{version});
  EXPECT_EQ(FileVersion(agentPath_), version);
  EXPECT_TRUE(std::filesystem::exists(installDir_ + "\\Kestrone.exe"));
  EXPECT_EQ(MachineValue(kRunKey, "ZRVAgent", KEY_WOW64_64KEY), std::optional(runValue));
  EXPECT_EQ(MachineValue(kRunKey, "ZRVAgent", KEY_WOW64_32KEY), std::nullopt)
      << "the Run value is in the 32-bit view";
  std::vector<DWORD> running;
  EXPECT_TRUE(WaitUntil([&] {
    running = ProcessesOfProgram(agentPath_);
    return !running.empty();
  })) << "no agent runs after the upgrade";
  for (DWORD id : running) EXPECT_NE(id, static_cast<DWORD>(agent->Id()));

  // The older package cannot go over the newer one.
  EXPECT_NE(Msiexec("/i \"" + older + "\""), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(InstalledVersions(), std::vector<std::string>{version});

  // Removal closes the running agent and leaves nothing behind.
  EXPECT_EQ(Msiexec("/x \"" + msi_ + "\""), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(InstalledVersions().empty());
  EXPECT_FALSE(std::filesystem::exists(installDir_));
  EXPECT_FALSE(std::filesystem::exists(ProgramFilesDir() + "\\Zarvinel"));
  EXPECT_EQ(MachineValue(kRunKey, "ZRVAgent", KEY_WOW64_64KEY), std::nullopt);
  EXPECT_TRUE(WaitUntil([&] { return ProcessesOfProgram(agentPath_).empty(); }))
      << "an agent of the removed package still runs";
}

}  // namespace
}  // namespace zrv::test
