/*
 * Makes room for the next read at the buffer's tail, sliding unread bytes over the consumed front
 * first so that the vector grows only when that is not enough.
 */
#include "core/codec/read_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace mervane::codec {

std::span<char> ReadBuffer::prepare(std::size_t missing) {
  const std::size_t want = std::max(chunk_, missing);
  if (begin_ == end_) {
    begin_ = end_ = 0;
    // Idle again: give back the room a large frame needed.
    if (buf_.size() > 2 * chunk_ && want <= chunk_) {
      buf_.resize(chunk_);
      buf_.shrink_to_fit();
    }
  }
  if (buf_.size() - end_ < want) {
    const std::size_t have = end_ - begin_;
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, have);
      begin_ = 0;
      end_ = have;
    }
    // With end_ at 90, size 100 and want 50, the size becomes 140.
    if (buf_.size() - end_ < want) buf_.resize(end_ + want);
  }
  return {buf_.data() + end_, buf_.size() - end_};
}

}  // namespace mervane::codec
