/*
 * Follows HTTP/2 framing by byte counts, and patches one outgoing SETTINGS frame. The scanner
 * alternates between passing over bytes and gathering a 9-byte frame header; both counts outlive a
 * call, so a read may split a frame anywhere. The patch shares no state with it.
 */
#include "core/http/engine/http2/h2_raw_frames.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

namespace mervane::h2 {

std::optional<std::int32_t> FrameScanner::next_data_frame(std::string_view bytes, std::size_t& at,
                                                          std::uint32_t max_frame_size) noexcept {
  while (at < bytes.size()) {
    if (skip_ > 0) {
      const std::size_t n = std::min(skip_, bytes.size() - at);
      skip_ -= n;
      at += n;
      // The block ends only once its last payload has passed whole; a read that stops short leaves
      // in_block_ set.
      if (skip_ == 0 && block_ends_) in_block_ = block_ends_ = false;
      continue;
    }
    const std::size_t n = std::min(sizeof head_ - have_, bytes.size() - at);
    std::memcpy(head_ + have_, bytes.data() + at, n);
    have_ += n;
    at += n;
    if (have_ < sizeof head_) break;
    have_ = 0;
    const auto* h = head_;
    skip_ = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
    in_block_ = h[3] == NGHTTP2_HEADERS || h[3] == NGHTTP2_PUSH_PROMISE || h[3] == NGHTTP2_CONTINUATION;
    block_ends_ = in_block_ && (h[4] & NGHTTP2_FLAG_END_HEADERS) != 0;
    // An empty payload never enters the skip branch, so its block ends here.
    if (skip_ == 0 && block_ends_) in_block_ = block_ends_ = false;
    if (h[3] != NGHTTP2_DATA || skip_ > max_frame_size) continue;
    // skip_ still holds the payload length, so the next call passes over it first. The mask clears
    // the reserved top bit.
    return static_cast<std::int32_t>(((std::uint32_t{h[5]} << 24) | (std::uint32_t{h[6]} << 16) |
                                      (std::uint32_t{h[7]} << 8) | h[8]) & 0x7fffffffu);
  }
  return std::nullopt;
}

void insert_stream_limit(std::string& out, std::size_t at, std::uint32_t max_streams) {
  // A 9-byte frame header (length 12, type SETTINGS, no flags, stream 0), the window entry, then
  // the header list size entry. The stream limit goes between them.
  static constexpr unsigned char kExpected[] = {0, 0, 12, NGHTTP2_SETTINGS, 0, 0, 0, 0, 0,
                                                0, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE};
  if (out.size() - at < 21 || std::memcmp(out.data() + at, kExpected, sizeof kExpected) != 0) return;
  out[at + 2] = 18;
  const std::uint32_t v = max_streams;
  const char entry[6] = {0, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, static_cast<char>(v >> 24),
                         static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  // Offset 15 is the 9-byte header plus the 6-byte window entry; these 6 bytes take the length
  // from 12 to 18.
  out.insert(at + 15, entry, sizeof entry);
}

}  // namespace mervane::h2
