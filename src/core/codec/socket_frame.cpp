/*
 * Writes and reads the fixed frame header byte by byte, so the layout does not depend on the
 * host's byte order, and packs a remote error as two strings that are decoded in the order they
 * were written.
 */
#include "core/codec/socket_frame.hpp"

#include "core/codec/payload.hpp"

namespace mervane::codec {

void append_frame_header(std::string& out, std::string_view magic, std::uint8_t type, std::uint32_t length) {
  char h[kFrameHeaderSize] = {};
  magic.copy(h, 4);
  h[4] = static_cast<char>(kFrameVersion);
  h[5] = static_cast<char>(type);
  // Lowest byte first: a length of 300 (0x12C) is stored as 2C 01 00 00.
  for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<char>((length >> (8 * i)) & 0xff);
  out.append(h, kFrameHeaderSize);
}

FrameHeader parse_frame_header(const char* header) noexcept {
  FrameHeader h;
  h.magic = std::string_view(header, 4);
  h.version = static_cast<std::uint8_t>(header[4]);
  h.type = static_cast<std::uint8_t>(header[5]);
  // Without the unsigned cast, a byte such as 0xF0 would sign-extend where char is signed and set
  // the higher bits of length.
  for (int i = 0; i < 4; ++i) h.length |= std::uint32_t{static_cast<std::uint8_t>(header[8 + i])} << (8 * i);
  return h;
}

std::string encode_error_payload(std::string_view code, std::string_view message) {
  std::string out;
  out.reserve(code.size() + message.size() + 16);
  PayloadWriter w(out);
  w.str(code);
  w.str(message);
  return out;
}

Result<RemoteError> decode_error_payload(std::string_view payload) {
  PayloadReader r(payload);
  auto code = r.str();
  if (!code) return fail(code.error());
  auto message = r.str();
  if (!message) return fail(message.error());
  return RemoteError{std::move(*code), std::move(*message)};
}

}  // namespace mervane::codec
