// Windows: the file is looked at every millisecond (a change notification names a directory, not
// a file, and under Wine it is itself a poll); an event ends the wait at once on Stop.
#include <windows.h>

#include "bench/stamped_tail.h"
#include "platform/os/handle_win.h"

namespace zrv::bench {
namespace {

class TPollWatch final : public TFileWatch {
 public:
  explicit TPollWatch(os::THandle stop) : stop_(std::move(stop)) {}
  void Wait() override { WaitForSingleObject(stop_.Get(), 1); }
  void Stop() override { SetEvent(stop_.Get()); }

 private:
  os::THandle stop_;
};

}  // namespace

std::unique_ptr<TFileWatch> TFileWatch::Create(const std::string& path) {
  os::THandle file(CreateFileA(path.c_str(), FILE_APPEND_DATA,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  os::THandle stop(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  if (!file || !stop) return nullptr;
  return std::make_unique<TPollWatch>(std::move(stop));
}

}  // namespace zrv::bench
