// The read buffer under a stream of length-prefixed frames (log records, socket frames): bytes
// are read into the free room at its end and taken from its front, and a frame that arrives in
// pieces keeps its bytes until it is whole.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace mervane::codec {

// Not thread-safe; one per connection.
class ReadBuffer {
 public:
  explicit ReadBuffer(std::size_t chunk) : chunk_(chunk), buf_(chunk) {}

  // Free room after the buffered bytes: at least `chunk` bytes, and at least `missing` (what the
  // frame being read still lacks). Unread bytes move to the front before the buffer grows; once
  // none are left, the room a large frame needed is given back.
  std::span<char> prepare(std::size_t missing = 0);
  void commit(std::size_t n) noexcept { end_ += n; }

  // The buffered bytes not yet taken; valid until the next prepare() or consume().
  std::string_view data() const noexcept { return {buf_.data() + begin_, end_ - begin_}; }
  // Takes `n` bytes from the front (views already taken stay valid until the next prepare()).
  void consume(std::size_t n) noexcept { begin_ += n; }

 private:
  std::size_t chunk_;
  std::vector<char> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace mervane::codec
