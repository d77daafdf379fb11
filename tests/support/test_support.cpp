#include "tests/support/test_support.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/app/app.h"

namespace zrv::test {

#ifdef _WIN32
constexpr char kSep = '\\';
#else
constexpr char kSep = '/';
#endif

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    Application().ProcessMessages();
    Application().WaitForRequest(std::chrono::milliseconds(2));
  }
  return true;
}

void PumpFor(std::chrono::milliseconds span) {
  auto deadline = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < deadline) {
    Application().ProcessMessages();
    Application().WaitForRequest(std::chrono::milliseconds(2));
  }
}

std::string BinDir() {
  const char* dir = std::getenv("ZRV_BIN_DIR");
  if (dir != nullptr && *dir != '\0') {
    std::string d = dir;
#ifdef _WIN32
    // ctest hands over a Unix path; Wine maps the root file system to drive Z:.
    if (!d.empty() && d.front() == '/') {
      d = "Z:" + d;
      for (char& c : d)
        if (c == '/') c = '\\';
    }
    if (d.back() != '\\') d += '\\';
#else
    if (d.back() != '/') d += '/';
#endif
    return d;
  }
  return std::string(".") + (kSep);
}

std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  static const unsigned stamp =
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
  return prefix + std::to_string(stamp) + "_" + std::to_string(counter++);
}

}  // namespace zrv::test
