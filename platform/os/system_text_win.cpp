// Windows: the system's words for an error code (system_text_win.h).
#include "platform/os/system_text_win.h"

namespace zrv::os {

namespace {

// Frees what FormatMessageA allocated, whatever way the text is left.
class TLocalText {
 public:
  TLocalText() = default;
  TLocalText(const TLocalText&) = delete;
  TLocalText& operator=(const TLocalText&) = delete;
  ~TLocalText() { LocalFree(text_); }
  char** Address() { return &text_; }
  const char* Get() const { return text_; }

 private:
  char* text_ = nullptr;
};

bool IsTrailing(char c) { return c == '\r' || c == '\n' || c == ' ' || c == '.'; }

}  // namespace

std::string SystemText(DWORD error) {
  TLocalText buffer;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<char*>(buffer.Address()), 0, nullptr);
  std::string text =
      length != 0 && buffer.Get() != nullptr ? std::string(buffer.Get(), length) : "";
  while (!text.empty() && IsTrailing(text.back())) text.pop_back();
  return text.empty() ? "error " + std::to_string(error) : text;
}

TFailure SystemFailure(DWORD error) {
  switch (error) {
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NONPAGED_SYSTEM_RESOURCES:
    case ERROR_PAGED_SYSTEM_RESOURCES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NOT_ENOUGH_QUOTA:
    case ERROR_TOO_MANY_OPEN_FILES:
      return {TFailureKind::OutOfResources, SystemText(error)};
    default:
      return {TFailureKind::Other, SystemText(error)};
  }
}

}  // namespace zrv::os
