#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>

#include "platform/os/files.h"
#include "tests/os/os_test_platform.h"
#include "tests/support/test_support.h"

namespace zrv::test {

const char kPathSeparator = '\\';
const char* const kDefaultRunAsAccount = "SYSTEM";
// With false the tests expect "-" for the child's signal and descriptor fields, and NOTIFY_SOCKET
// passed on as inherited.
const bool kNotifyProtocol = false;
const bool kHeldLockDropsText = true;

std::string ProgramFile(const std::string& name) { return name + ".exe"; }

namespace {

// `text` in the ANSI code page; "" when a character has no exact form there.
std::string Ansi(const std::wstring& text) {
  BOOL lossy = FALSE;
  // Length -1 makes the size count the terminator: three letters in code page 1252 give 4, and the
  // final resize cuts the result back to 3.
  const int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.c_str(), -1, nullptr, 0,
                                       nullptr, &lossy);
  if (size <= 0 || lossy) return "";
  std::string result(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.c_str(), -1, result.data(), size, nullptr,
                      &lossy);
  result.resize(static_cast<std::size_t>(size) - 1);
  return lossy ? "" : result;
}

}  // namespace

std::vector<std::string> AwkwardDirectoryNames() {
  std::vector<std::string> names = {"two words", " leading blank", "a  b c"};
  // Non-ASCII letters of whichever code page is the ANSI one (1252 and 1250 have these).
  for (const wchar_t* text : {L"\u00e9t\u00e9", L"\u00e9t\u00e9 \u00fcber"}) {
    const std::string ansi = Ansi(text);
    if (!ansi.empty()) names.push_back(ansi);
  }
  return names;
}

std::string BrokenPipeDisposition() { return "-"; }

bool CopyProgramInto(const std::string& source, const std::string& dir,
                     const std::string& fileName) {
  // A directory that already exists is fine, but its parent must exist, as only the last level is
  // created.
  if (!CreateDirectoryA(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return false;
  }
  return CopyFileA(source.c_str(), (dir + "\\" + fileName).c_str(), FALSE) != 0;
}

TInheritable::TInheritable() {
  // TRUE makes the event inheritable; without it the test that a child inherits nothing would
  // prove nothing.
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
  HANDLE event = CreateEventA(&attributes, TRUE, FALSE, nullptr);
  number_ = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(event));
}

TInheritable::~TInheritable() {
  CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(number_)));
}

bool HandleIsOpen(std::uint64_t number) {
  DWORD flags = 0;
  return GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(number)),
                              &flags) != 0;
}

std::string OpenDescriptors() { return "-"; }

// With this 0 and the false from PidExists, ExpectNoZombie passes at once.
int ZombieChildren() { return 0; }

bool PidExists(std::uint32_t) { return false; }

namespace {

constexpr const char* kExtensionKey = "Software\\Classes\\.zrvtest";
constexpr const char* kProgIdKey = "Software\\Classes\\ZrvTest.Document";
constexpr const char* kProgId = "ZrvTest.Document";

// The user's own classes are where Windows looks first; Wine (8) reads file types only from the
// machine's classes, so the type goes there as well where that is allowed.
const HKEY kClassRoots[] = {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE};

void SetDefaultValue(const std::string& key, const std::string& value) {
  for (HKEY root : kClassRoots) {
    HKEY handle = nullptr;
    // A root that may not be written is skipped, so an ordinary user still gets the per-user
    // entry.
    if (RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle, nullptr) !=
        ERROR_SUCCESS) {
      continue;
    }
    // The null name selects the key's default value; REG_SZ data includes the terminator, hence
    // the + 1.
    RegSetValueExA(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>(value.size() + 1));
    RegCloseKey(handle);
  }
}

}  // namespace

TOpenHandler::TOpenHandler(const std::string&, const std::string& program,
                           const std::vector<std::string>& args) {
  std::string command = "\"" + program + "\"";
  // Arguments go in unquoted, so one with blanks must arrive already quoted. Program a.exe with
  // argument open gives "a.exe" open "%1", where the shell puts the document's path.
  for (const std::string& arg : args) command += " " + arg;
  command += " \"%1\"";
  SetDefaultValue(kExtensionKey, kProgId);
  SetDefaultValue(std::string(kProgIdKey) + "\\shell\\open\\command", command);
}

TOpenHandler::~TOpenHandler() {
  for (HKEY root : kClassRoots) {
    RegDeleteTreeA(root, kExtensionKey);
    RegDeleteTreeA(root, kProgIdKey);
  }
}

std::unique_ptr<TBusWatch> TBusWatch::Start(const std::string&) { return nullptr; }

TWaitingSink::TWaitingSink(const std::string&) {
  // The process id separates parallel test runs, the counter separates sinks within one run.
  static std::atomic<int> serial{0};
  const std::string path = "\\\\.\\pipe\\zrv_sink_" + std::to_string(GetCurrentProcessId()) + "_" +
                           std::to_string(++serial);
  HANDLE pipe =
      CreateNamedPipeA(path.c_str(), PIPE_ACCESS_INBOUND,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return;
  handle_ = reinterpret_cast<std::intptr_t>(pipe);
  path_ = path;
}

TWaitingSink::~TWaitingSink() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool TWaitingSink::Written() {
  DWORD available = 0;
  // Peeking leaves the bytes in the pipe, so the answer stays true on repeated calls.
  return handle_ != -1 &&
         PeekNamedPipe(reinterpret_cast<HANDLE>(handle_), nullptr, 0, nullptr, &available,
                       nullptr) &&
         available > 0;
}

void TWaitingSink::Release() {
  // Disconnecting drops unread bytes and fails a client's blocked write; the handle itself stays
  // open for the destructor.
  if (handle_ != -1) DisconnectNamedPipe(reinterpret_cast<HANDLE>(handle_));
}

namespace {

OVERLAPPED LockByte() {
  // The 64-bit offset is split into two halves: 0x100000002 would give Offset 2 and OffsetHigh 1.
  // Unlocking must name the same range as locking.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(os::kAppendLockOffset);
  at.OffsetHigh = static_cast<DWORD>(os::kAppendLockOffset >> 32);
  return at;
}

}  // namespace

TFileLockHolder::TFileLockHolder(const std::string& path) {
  // Read access is enough to lock a byte: anybody who may read a shared file can do this.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  handle_ = reinterpret_cast<std::intptr_t>(file);
  OVERLAPPED at = LockByte();
  // If another handle holds the byte, this fails at once instead of waiting, and held_ stays
  // false.
  held_ = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
}

TFileLockHolder::~TFileLockHolder() {
  Release();
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void TFileLockHolder::Release() {
  // Makes a second call harmless, which the destructor relies on after an explicit Release.
  if (!held_) return;
  OVERLAPPED at = LockByte();
  UnlockFileEx(reinterpret_cast<HANDLE>(handle_), 0, 1, 0, &at);
  held_ = false;
}

}  // namespace zrv::test
