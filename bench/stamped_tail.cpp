#include "bench/stamped_tail.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace zrv::bench {

TStampedTail::TStampedTail(std::string path)
    : path_(std::move(path)), watch_(TFileWatch::Create(path_)) {
  if (!watch_) throw std::runtime_error("cannot watch " + path_);
  thread_ = std::thread([this] { Follow(); });
}

TStampedTail::~TStampedTail() {
  stop_ = true;
  watch_->Stop();
  thread_.join();
}

std::vector<TStampedTail::TLine> TStampedTail::NewLines() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<TLine> taken;
  taken.swap(lines_);
  return taken;
}

void TStampedTail::Follow() {
  while (!stop_) {
    ReadAppended();
    watch_->Wait();
  }
  ReadAppended();
}

void TStampedTail::ReadAppended() {
  std::ifstream file(path_, std::ios::binary);
  if (!file) return;
  file.seekg(static_cast<std::streamoff>(offset_));
  std::string chunk((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (chunk.empty()) return;
  const TClock::time_point now = TClock::now();
  offset_ += chunk.size();
  partial_ += chunk;
  std::vector<TLine> complete;
  std::size_t start = 0;
  for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = partial_.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    complete.push_back({std::move(line), now});
  }
  partial_.erase(0, start);
  if (complete.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (TLine& line : complete) lines_.push_back(std::move(line));
}

}  // namespace zrv::bench
