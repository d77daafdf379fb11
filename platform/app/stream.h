// A readable byte stream over one received message. Owner: the channel that delivers it; valid
// only during the handler call it is passed to.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zrv {

class TStream {
 public:
  explicit TStream(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::size_t Size() const { return bytes_.size(); }
  std::size_t Position() const { return position_; }
  void SetPosition(std::size_t position) { position_ = std::min(position, bytes_.size()); }
  // Copies up to `count` bytes from the current position; returns how many were copied.
  std::size_t Read(void* buffer, std::size_t count) {
    std::size_t n = std::min(count, bytes_.size() - position_);
    if (n > 0) std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    return n;
  }
  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

}  // namespace zrv
