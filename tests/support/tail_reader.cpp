/*
 * Keeps a byte offset and an unfinished line between calls, so each call reads on from the last
 * and returns completed lines only.
 */
#include "tests/support/tail_reader.h"

#include <fstream>
#include <iterator>

namespace zrv::test {

std::vector<std::string> TTailReader::NewLines() {
  std::vector<std::string> lines;
  std::ifstream file(path_, std::ios::binary);
  if (!file) return lines;
  file.seekg(static_cast<std::streamoff>(offset_));
  std::string chunk((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The offset includes bytes held in partial_: after "ab\ncd" it is 5 while "cd" waits.
  offset_ += chunk.size();
  partial_ += chunk;
  std::size_t start = 0;
  for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = partial_.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  partial_.erase(0, start);
  return lines;
}

}  // namespace zrv::test
