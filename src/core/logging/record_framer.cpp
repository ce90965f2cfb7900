#include "core/logging/record_framer.hpp"

#include <cstring>

namespace mervane {

namespace {

std::uint32_t read_le32(const char* p) noexcept {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

}  // namespace

std::span<char> LogRecordFramer::prepare() {
  std::size_t have = end_ - begin_;
  std::size_t want = kReadChunk;
  if (have >= 4) {
    std::uint32_t len = read_le32(buf_.data() + begin_);
    // A too-large prefix is refused by next() before anyone asks for room for it.
    if (len <= kMaxRecordSize && 4 + std::size_t{len} > have) want = std::max(want, 4 + std::size_t{len} - have);
  }
  if (buf_.size() - end_ < want) {
    // Move the unread bytes to the front, then grow only if that is still not enough.
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, have);
      begin_ = 0;
      end_ = have;
    }
    if (buf_.size() - end_ < want) buf_.resize(end_ + want);
  }
  return {buf_.data() + end_, buf_.size() - end_};
}

LogRecordFramer::Next LogRecordFramer::next() noexcept {
  std::size_t have = end_ - begin_;
  if (have < 4) {
    if (have == 0) {
      begin_ = end_ = 0;
      // Give back the room a large record needed once the connection is idle again.
      if (buf_.size() > 2 * kReadChunk) {
        buf_.resize(kReadChunk);
        buf_.shrink_to_fit();
      }
    }
    return {Status::NeedMore, {}};
  }
  std::uint32_t len = read_le32(buf_.data() + begin_);
  if (len > kMaxRecordSize) return {Status::TooLarge, {}};
  if (have - 4 < len) return {Status::NeedMore, {}};
  std::string_view record(buf_.data() + begin_ + 4, len);
  begin_ += 4 + std::size_t{len};
  return {Status::Record, record};
}

}  // namespace mervane
