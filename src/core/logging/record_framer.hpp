// Splits the byte stream of one log-socket connection into records: each is a 32-bit
// little-endian byte count followed by that many bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/codec/read_buffer.hpp"

namespace mervane {

// One per connection; not thread-safe. The reader asks for room with prepare(), reads into it,
// commit()s what arrived and takes records with next() until it says NeedMore.
class LogRecordFramer {
 public:
  // A peer announcing more than this is broken or hostile: the connection ends instead of the
  // daemon reserving whatever it claims (a real record is a few hundred bytes).
  static constexpr std::uint32_t kMaxRecordSize = 16u << 20;
  static constexpr std::size_t kReadChunk = 64u << 10;

  enum class Status : std::uint8_t { Record, NeedMore, TooLarge };
  struct Next {
    Status status;
    // The record's bytes (without the prefix); valid until the next prepare() or next().
    std::string_view record;
  };

  LogRecordFramer() : buf_(kReadChunk) {}

  // Free space after the buffered bytes, at least kReadChunk or what the pending record still
  // needs, whichever is larger.
  std::span<char> prepare();
  void commit(std::size_t n) noexcept { buf_.commit(n); }
  Next next() noexcept;

  std::size_t buffered() const noexcept { return buf_.data().size(); }

 private:
  codec::ReadBuffer buf_;
};

}  // namespace mervane
