/*
 * Decides from a plain connection's first bytes whether it speaks HTTP/2, HTTP/1 or asks to switch
 * to h2c. The two classify functions tell the caller whether to read on, the upgrade check parses
 * the head and judges its fields, and a refusal's reason becomes the body of a 400 reply. No state
 * is kept between calls, so the caller passes everything read so far each time.
 */
#include "core/http/engine/h2c.hpp"

#include <array>
#include <cstdint>
#include <optional>

#include "core/bytes.hpp"
#include "core/http/exchange.hpp"
#include "core/http/http_date.hpp"
#include "core/http/request.hpp"
#include "core/text.hpp"

namespace mervane {
namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr std::string_view kParserPrefix = "Invalid HTTP request: ";

std::string_view trim_ows(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int base64url_value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  // Padding and the '+' and '/' of plain base64 end here too, which makes the decoder refuse them.
  return -1;
}

}  // namespace

// On false, `out` may already hold the bytes decoded before the fault. "QQ" gives 16 and 16, so
// acc is 1040: the top 8 bits are 'A' and the 4 left over are zero. "QR" leaves a 1 there and is
// refused.
bool decode_base64url_unpadded(std::string_view text, std::string& out) {
  if (text.size() % 4 == 1) return false;  // no encoding leaves a single character
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = base64url_value(c);
    if (v < 0) return false;
    // Old bits shifted off the top do no harm: at most 12 bits are pending here.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The unused low bits of the last character must be zero (canonical encoding).
  return (acc & ((1u << bits) - 1)) == 0;
}

H2cUpgradeCheck detect_h2c_upgrade(std::string_view buffer) {
  std::size_t end = buffer.size() < 4 ? std::string_view::npos : buffer.find(kBlankLine);
  if (end == std::string_view::npos) return H2cUpgradeCheck::not_an_upgrade();
  const std::size_t head_length = end + kBlankLine.size();

  auto parsed = parse_request_head(Bytes::copy_of(buffer.substr(0, head_length)), end, PeerAddress{});
  if (!parsed) {
    const ServerError& e = parsed.error();
    // A method outside the ones we serve is no fault of the head's syntax; the HTTP/1 loop
    // refuses it later, so the request is simply not an upgrade.
    if (e.kind() != ServerError::Kind::HttpParseError) return H2cUpgradeCheck::not_an_upgrade();
    std::string_view text = e.text();
    if (text == "Partial HTTP request") return H2cUpgradeCheck::not_an_upgrade();
    // The reason brings its own lower-case wording, so the parser's prefix would say the same
    // twice.
    if (text.starts_with(kParserPrefix)) text.remove_prefix(kParserPrefix.size());
    std::string reason = "invalid HTTP request: ";
    reason += text;
    return H2cUpgradeCheck::invalid(std::move(reason));
  }
  const HttpRequest& request = parsed->request;
  if (request.headers.empty()) return H2cUpgradeCheck::not_an_upgrade();

  bool wants_h2c = false;
  std::optional<std::string_view> connection;
  std::optional<std::string_view> settings;
  // A repeated Connection or HTTP2-Settings field counts with its last value, the one
  // take_h2c_upgrade_request() decodes, while one Upgrade field naming h2c is enough.
  for (const HeaderEntry& h : request.headers) {
    if (h.name.empty()) continue;
    if (h.name == "connection") {
      connection = h.value;
    } else if (h.name == "upgrade") {
      if (is_valid_utf8(h.value) && ascii_iequals(trim_unicode(h.value), "h2c")) wants_h2c = true;
    } else if (h.name == "http2-settings") {
      settings = h.value;
    }
  }
  // Up to here a mismatch leaves the request to HTTP/1; from here on the client has asked for h2c,
  // so a missing or bad field is refused.
  if (!wants_h2c) return H2cUpgradeCheck::not_an_upgrade();
  if (!connection || !is_valid_utf8(*connection))
    return H2cUpgradeCheck::invalid("missing Connection header");
  if (!header_has_token(*connection, "upgrade") || !header_has_token(*connection, "http2-settings"))
    return H2cUpgradeCheck::invalid("Connection must include 'Upgrade' and 'HTTP2-Settings'");
  if (!settings || !is_valid_utf8(*settings)) return H2cUpgradeCheck::invalid("missing HTTP2-Settings header");
  std::string payload;
  // An empty value decodes to an empty payload and fails the length check below; 8 characters give
  // 6 bytes, one entry.
  if (!decode_base64url_unpadded(trim_ows(trim_unicode(*settings)), payload))
    return H2cUpgradeCheck::invalid("invalid HTTP2-Settings base64");
  // One SETTINGS entry is 6 bytes (RFC 7540 section 6.5.1).
  if (payload.empty() || payload.size() % 6 != 0)
    return H2cUpgradeCheck::invalid("invalid HTTP2-Settings payload length");
  return H2cUpgradeCheck::upgrade(head_length);
}

H2cUpgradeCheck check_sniffed_upgrade(std::string_view sniffed, bool h2c_enabled) {
  return detect_h2c_upgrade(h2c_enabled ? sniffed : sniffed.substr(0, kH2Preface.size()));
}

std::string h2c_refusal_reply(std::string_view reason) {
  std::string body = "Invalid h2c upgrade request: ";
  body += reason;
  std::string out = "HTTP/1.1 400 Bad Request\r\ndate: ";
  out += http_date_now();
  // Counted from the finished body: "missing Connection header" is 25 bytes after a 29-byte
  // prefix, so 54.
  out += "\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: ";
  out += std::to_string(body.size());
  out += "\r\nconnection: close\r\n\r\n";
  out += body;
  return out;
}

SniffState classify_sniff(std::string_view bytes, bool at_end) noexcept {
  const std::size_t n = bytes.size();
  if (bytes.starts_with(kH2Preface)) return SniffState::Preface;
  // Nothing read is excluded, since an empty view is a prefix of anything and would ask for more.
  const bool prefix = n >= 1 && n < kH2Preface.size() && kH2Preface.starts_with(bytes);
  // Must come before the marker test, or "PRI * HT" would be malformed while the rest is still on
  // its way. At the end of input it is malformed, and "PRI" alone is HTTP/1.
  if (prefix && !at_end) return SniffState::ReadMore;
  if (n >= kMalformedPrefaceMarker.size() && bytes.starts_with(kMalformedPrefaceMarker))
    return SniffState::Malformed;
  return SniffState::Http1;
}

UpgradeHeadState classify_upgrade_head(std::string_view bytes) {
  std::size_t searched = 0;
  auto located = locate_head(bytes, searched);
  // A search error and a found end both stop the reading, so Complete does not mean that the head
  // is valid.
  if (!located || *located || bytes.size() >= kUpgradeHeadLimit) return UpgradeHeadState::Complete;
  return UpgradeHeadState::ReadMore;
}

}  // namespace mervane
