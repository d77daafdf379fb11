// Linux: code addresses are located with dladdr; the main program is its own module.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>

#include "platform/app/exception.h"

namespace zrv {

namespace {

std::string BaseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ExeName() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  return BaseName(std::string(path, static_cast<std::size_t>(n)));
}

}  // namespace

void LocateCode(const void* address, std::string& moduleName, std::uintptr_t& offset) {
  Dl_info info{};
  if (address != nullptr && dladdr(address, &info) != 0 && info.dli_fname != nullptr) {
    moduleName = BaseName(info.dli_fname);
    if (moduleName.empty()) moduleName = ExeName();
    offset = reinterpret_cast<std::uintptr_t>(address) -
             reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    return;
  }
  moduleName = ExeName();
  offset = 0;
}

}  // namespace zrv
