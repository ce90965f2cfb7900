// The value kinds of command-line arguments and their pure value readers.
//
// Every reader takes the value exactly as written on the command line and returns the parsed value
// or the reason it is refused; the parser reports a refusal as a usage error naming the option.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace mervane::cli {

enum class ValueKind : std::uint8_t {
  Text,        // any valid UTF-8, the empty text included
  Path,        // any non-empty value (bytes kept as given)
  U16,         // decimal 0..65535
  U32,         // decimal 0..4294967295
  U64,         // decimal 0..18446744073709551615
  Count,       // decimal, fits the machine word (64-bit on every supported target)
  SocketMode,  // octal Unix permission 001..777, optional "0o" prefixes
  Flag,        // no value
};

// A decimal unsigned integer: an optional single '+' then one or more ASCII digits, at most `max`.
// For the 16- and 32-bit kinds an out-of-range value is refused with a message naming the range.
std::expected<std::uint64_t, std::string> parse_decimal(std::string_view text, ValueKind kind);

// Socket permission bits: every leading "0o" is stripped, the rest read as octal (an optional '+',
// digits 0-7) and must lie in 1..511. Refusals quote `text` unchanged:
//   "invalid socket mode '{}': expected octal like 660"        not octal, or above 32 bits
//   "invalid socket mode '{}': expected octal range 001..777"  0, or above 0o777
std::expected<std::uint32_t, std::string> parse_socket_mode(std::string_view text);

// Checks `text` against `kind`; an empty result means accepted. Flags accept nothing here.
std::string check_value(ValueKind kind, std::string_view text);

}  // namespace mervane::cli
