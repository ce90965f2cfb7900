// The client's side of the wire for the HTTP/2 session tests: frames built by hand (so that
// malformed ones can be made), header blocks encoded with nghttp2's HPACK encoder or byte by byte,
// and a reader of the frames the server wrote.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mervane::h2::wire {

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream, std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string f{static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n),
                static_cast<char>(type), static_cast<char>(flags)};
  f += be32(static_cast<std::uint32_t>(stream));
  f.append(payload);
  return f;
}

// The preface and an empty SETTINGS frame: what every client sends first.
inline std::string client_start() { return std::string(kPreface) + frame(NGHTTP2_SETTINGS, 0, 0, ""); }

inline std::string headers(std::int32_t stream, std::string_view block, bool end_stream, bool end_headers = true) {
  const auto flags = static_cast<std::uint8_t>((end_stream ? NGHTTP2_FLAG_END_STREAM : 0) |
                                               (end_headers ? NGHTTP2_FLAG_END_HEADERS : 0));
  return frame(NGHTTP2_HEADERS, flags, stream, block);
}

inline std::string continuation(std::int32_t stream, std::string_view block, bool end_headers) {
  return frame(NGHTTP2_CONTINUATION, end_headers ? NGHTTP2_FLAG_END_HEADERS : 0, stream, block);
}

inline std::string data(std::int32_t stream, std::string_view bytes, bool end_stream) {
  return frame(NGHTTP2_DATA, end_stream ? NGHTTP2_FLAG_END_STREAM : 0, stream, bytes);
}

inline std::string rst_stream(std::int32_t stream, std::uint32_t code) {
  return frame(NGHTTP2_RST_STREAM, 0, stream, be32(code));
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// nghttp2's HPACK encoder: it checks nothing, so malformed fields go out as given.
class Hpack {
 public:
  Hpack() { nghttp2_hd_deflate_new(&deflater_, 4096); }
  ~Hpack() { nghttp2_hd_deflate_del(deflater_); }
  Hpack(const Hpack&) = delete;
  Hpack& operator=(const Hpack&) = delete;

  std::string encode(const Fields& fields) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [n, v] : fields)
      nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    std::string out(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
    const auto n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<std::uint8_t*>(out.data()), out.size(),
                                         nva.data(), nva.size());
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
  }

 private:
  nghttp2_hd_deflater* deflater_ = nullptr;
};

// An HPACK integer with an N-bit prefix (RFC 7541 section 5.1), the prefix bits above it in `first`.
inline std::string hpack_int(std::uint8_t first, int prefix_bits, std::size_t value) {
  const std::size_t max = (1u << prefix_bits) - 1;
  std::string out;
  if (value < max) {
    out += static_cast<char>(first | value);
    return out;
  }
  out += static_cast<char>(first | max);
  value -= max;
  while (value >= 128) {
    out += static_cast<char>((value % 128) | 128);
    value /= 128;
  }
  out += static_cast<char>(value);
  return out;
}

// A literal field with incremental indexing and a new name: it enters the dynamic table at index 62.
inline std::string hpack_indexed_literal(std::string_view name, std::string_view value) {
  return hpack_int(0x40, 6, 0) + hpack_int(0, 7, name.size()) + std::string(name) + hpack_int(0, 7, value.size()) +
         std::string(value);
}

// GET http://a/ from the static table: :method GET, :scheme http, :path /, then :authority "a"
// as a literal without indexing.
inline std::string hpack_get_root() { return std::string("\x82\x86\x84\x01\x01" "a", 6); }

// The most recent dynamic table entry, referenced `times` times (one byte each).
inline std::string hpack_newest_entry(std::size_t times) { return std::string(times, '\xbe'); }

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::int32_t stream = 0;
  std::string payload;

  // The error code of a RST_STREAM or GOAWAY frame.
  std::uint32_t code() const {
    const std::size_t at = type == NGHTTP2_GOAWAY ? 4 : 0;
    if (payload.size() < at + 4) return ~0u;
    const auto* p = reinterpret_cast<const unsigned char*>(payload.data()) + at;
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  }
};

inline std::vector<Frame> parse_frames(std::string_view bytes) {
  std::vector<Frame> frames;
  while (bytes.size() >= 9) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = (std::size_t{p[0]} << 16) | (std::size_t{p[1]} << 8) | p[2];
    if (bytes.size() < 9 + n) break;
    Frame f;
    f.type = p[3];
    f.flags = p[4];
    f.stream = static_cast<std::int32_t>(((std::uint32_t{p[5]} & 0x7f) << 24) | (std::uint32_t{p[6]} << 16) |
                                         (std::uint32_t{p[7]} << 8) | p[8]);
    f.payload.assign(bytes.substr(9, n));
    frames.push_back(std::move(f));
    bytes.remove_prefix(9 + n);
  }
  return frames;
}

}  // namespace mervane::h2::wire
