/*
 * Runs a thread that alternates between reading a growing file and sleeping until it changes, and
 * queues the lines with their times under a mutex for another thread to collect.
 */
#include "bench/stamped_tail.h"

#include <stdexcept>

namespace zrv::bench {

TStampedTail::TStampedTail(std::string path)
    : path_(std::move(path)), watch_(TFileWatch::Create(path_)), reader_(path_) {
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
  std::vector<std::string> appended = reader_.NewLines();
  if (appended.empty()) return;
  // Taken before the lock, so waiting for the mutex cannot delay the stamp; lines read together
  // share it.
  const TClock::time_point now = TClock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::string& line : appended) lines_.push_back({std::move(line), now});
}

}  // namespace zrv::bench
