// The HTTP/2-over-cleartext entry rules shared by both worker classes: the client connection
// preface, the h2c upgrade check (RFC 7540 section 3.2) and its fixed 101 and 400 replies.
// Pure: no I/O, no logging.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mervane {

inline constexpr std::string_view kMalformedPrefaceMarker = "PRI *";
// A plain connection's first read: the preface sniff and, for HTTP/1.x, the start (most often
// the whole) of the first request head, in one receive.
inline constexpr std::size_t kFirstReadSize = 1024;
// The h2c head read before the check: 1,024 bytes per read, ended at 65,536 without a blank line.
inline constexpr std::size_t kUpgradeHeadReadStep = 1024;
inline constexpr std::size_t kUpgradeHeadLimit = 65536;
inline constexpr std::string_view kH2cUpgradeReply =
    "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";

struct H2cUpgradeCheck {
  enum class Kind { NotAnUpgrade, Upgrade, Invalid };
  Kind kind = Kind::NotAnUpgrade;
  std::size_t head_length = 0;  // Upgrade: bytes of the head through its blank line
  std::string reason;           // Invalid: why the upgrade is refused

  static H2cUpgradeCheck not_an_upgrade() { return {}; }
  static H2cUpgradeCheck upgrade(std::size_t h) { return {Kind::Upgrade, h, {}}; }
  static H2cUpgradeCheck invalid(std::string why) { return {Kind::Invalid, 0, std::move(why)}; }
};

// Examines the bytes read so far from a plain connection: NotAnUpgrade (no complete head, or a head
// that asks for no h2c upgrade), Upgrade with the head length, or Invalid with the refusal reason.
// The buffer is not changed; bytes after the head play no part.
H2cUpgradeCheck detect_h2c_upgrade(std::string_view buffer);

// The upgrade check of what the preface sniff read from a plain connection. Without h2c only its
// first 24 bytes are looked at, which can hold no complete upgrade request: only a complete but
// unparsable head that short is refused.
H2cUpgradeCheck check_sniffed_upgrade(std::string_view sniffed, bool h2c_enabled);

// The 400 reply to a refused upgrade, body "Invalid h2c upgrade request: {reason}".
std::string h2c_refusal_reply(std::string_view reason);

// Strict unpadded base64url (RFC 4648 section 5): false for padding, any other character, an
// impossible length or non-zero unused bits. Appends the decoded bytes to `out`.
bool decode_base64url_unpadded(std::string_view text, std::string& out);

// What the preface sniff has seen so far (the bytes read from the start of a plain connection).
enum class SniffState {
  ReadMore,   // 1..23 bytes, all a prefix of the preface: read exactly one more byte
  Preface,    // the full 24-byte preface, and whatever followed it in the same read
  Malformed,  // 5 or more bytes starting "PRI *" that are not the preface
  Http1,      // anything else (nothing at all included)
};
SniffState classify_sniff(std::string_view bytes, bool at_end) noexcept;

// Progress of the head read before the h2c check: Complete once the head has ended, or once the
// bytes can no longer become a head the HTTP/1 loop accepts (kUpgradeHeadLimit bytes without an
// end, a bare LF); the loop then answers them.
enum class UpgradeHeadState { Complete, ReadMore };
UpgradeHeadState classify_upgrade_head(std::string_view bytes);

}  // namespace mervane
