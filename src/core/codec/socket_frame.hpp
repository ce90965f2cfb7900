// The frame header shared by the control socket and the event bus, and the error payload both
// sockets send before they close a connection.
//
//   offset 0  magic    4 ASCII bytes ("MRVC" control, "MRVP" event bus)
//   offset 4  version  1
//   offset 5  type     one byte; each socket defines its own types
//   offset 6  reserved 2 bytes, written as 0 and never read
//   offset 8  length   payload bytes, u32 little-endian
//
// Pure functions; no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace mervane::codec {

inline constexpr std::size_t kFrameHeaderSize = 12;
inline constexpr std::uint8_t kFrameVersion = 1;
// Neither side of either socket sends or accepts a longer payload: a declared length is never
// trusted for an allocation beyond it.
inline constexpr std::uint32_t kMaxFramePayload = 1u << 20;

struct FrameHeader {
  std::string_view magic;  // points into the header bytes given to parse_frame_header
  std::uint8_t version = 0;
  std::uint8_t type = 0;
  std::uint32_t length = 0;
};

// Appends a header with version 1 and zero reserved bytes. `magic` must be 4 bytes.
void append_frame_header(std::string& out, std::string_view magic, std::uint8_t type, std::uint32_t length);
// Reads the fields of the 12 bytes at `header`; nothing is checked.
FrameHeader parse_frame_header(const char* header) noexcept;

// The payload of an error frame: code, then message, each a length-prefixed string.
struct RemoteError {
  std::string code;
  std::string message;
  friend bool operator==(const RemoteError&, const RemoteError&) = default;
};
std::string encode_error_payload(std::string_view code, std::string_view message);
// Bytes after the two strings are ignored. Errors: the payload decoder's SerializationError.
Result<RemoteError> decode_error_payload(std::string_view payload);

}  // namespace mervane::codec
