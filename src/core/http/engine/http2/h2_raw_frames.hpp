// What the session reads and writes of raw HTTP/2 frames beside nghttp2: a pre-scan of the
// client's bytes for the headers of DATA frames (nghttp2 drops DATA on a stream it has forgotten
// without a callback) and for where header blocks end, and the stream limit put into the server's
// first SETTINGS frame. Pure: no nghttp2 session, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mervane::h2 {

// Follows the client's frames across the reads of one connection: its preface, then each frame
// header, passing over payloads.
class FrameScanner {
 public:
  // The stream id of the next DATA frame of `bytes` from `at` (advanced past its header); nothing
  // at the end of `bytes`. A frame over `max_frame_size` is passed over: nghttp2 ends the
  // connection for it (FRAME_SIZE_ERROR), whatever its stream.
  std::optional<std::int32_t> next_data_frame(std::string_view bytes, std::size_t& at,
                                              std::uint32_t max_frame_size) noexcept;
  // Whether the bytes scanned so far end inside a header block: a HEADERS (or PUSH_PROMISE) frame
  // has begun, and the frame that carries END_HEADERS has not come whole. The block's frames
  // follow each other with nothing between them (RFC 9113 section 6.10), so any other frame ends
  // it (nghttp2 ends the connection for it).
  bool in_header_block() const noexcept { return in_block_; }

 private:
  std::size_t skip_ = 24;  // bytes still to pass over: the preface, then a frame's payload
  std::uint8_t head_[9] = {};
  std::size_t have_ = 0;
  bool in_block_ = false;
  bool block_ends_ = false;  // the frame being passed over ends its header block
};

// Puts SETTINGS_MAX_CONCURRENT_STREAMS `max_streams` into the server's first SETTINGS frame, at
// `at` in `out`, when that frame is the one the session builds (the initial window entry, then
// the header list size entry); leaves anything else as it is.
void insert_stream_limit(std::string& out, std::size_t at, std::uint32_t max_streams);

}  // namespace mervane::h2
