// TTailReader: follows a text file that others append lines to (a trace, a notifier's log),
// reading only what was added since the last look. Owner: whoever reads; one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zrv::test {

class TTailReader {
 public:
  explicit TTailReader(std::string path) : path_(std::move(path)) {}
  // The whole lines appended since the last call, without their line ends ("\n" or "\r\n"). A
  // line still being written stays for the next call. A missing file has no lines yet.
  std::vector<std::string> NewLines();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::uint64_t offset_ = 0;
  std::string partial_;
};

}  // namespace zrv::test
