// os_test_child: the program the os tests start.
//   os_test_child report <file> <delayMs> <handle|-> [args...]
//     waits delayMs, then writes what it sees of its start to <file> (complete when it appears):
//     args, working directory, ZRV_CHILD_PROBE, NOTIFY_SOCKET, whether the handle is open, and
//     its open descriptors and what SIGPIPE does in it.
//   os_test_child mark-opened <document>
//     the shell "open" handler of test documents: appends "opened" to <document>.opened.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/os/files.h"
#include "platform/os/sleep.h"
#include "tests/os/os_test_platform.h"

namespace {

std::string EnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

int Report(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::string file = argv[2];
  zrv::os::SleepMs(static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)));
  const std::string_view handle = argv[4];
  std::string args;
  for (int i = 5; i < argc; ++i) args += std::string(i > 5 ? "|" : "") + argv[i];
  // Looked at before the report file is opened, which takes a descriptor of its own.
  const std::string handleState = handle == "-" ? "-"
                                  : zrv::test::HandleIsOpen(std::strtoull(argv[4], nullptr, 10))
                                      ? "open"
                                      : "closed";
  const std::string descriptors = zrv::test::OpenDescriptors();
  const std::string temporary = file + ".part";
  {
    std::ofstream out(temporary, std::ios::binary);
    out << "args:" << args << "\n"
        << "cwd:" << std::filesystem::current_path().string() << "\n"
        << "probe:" << EnvOr("ZRV_CHILD_PROBE", "(unset)") << "\n"
        << "notify:" << EnvOr("NOTIFY_SOCKET", "(unset)") << "\n"
        << "agentpipe:" << EnvOr("ZRV_AGENT_PIPE", "(unset)") << "\n"
        << "handle:" << handleState << "\n"
        << "fds:" << descriptors << "\n"
        << "sigpipe:" << zrv::test::BrokenPipeDisposition() << "\n";
  }
  std::error_code error;
  std::filesystem::rename(temporary, file, error);
  return error ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string_view mode = argv[1];
  if (mode == "report") return Report(argc, argv);
  if (mode == "mark-opened" && argc >= 3) {
    return zrv::os::AppendToFile(std::string(argv[argc - 1]) + ".opened", "opened\n") ? 0 : 2;
  }
  return 2;
}
