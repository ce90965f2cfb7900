/*
 * Reads and checks command-line values. One digit reader serves both decimal numbers and octal
 * socket modes; its callers turn its error kinds into texts and apply their own ranges.
 * check_value picks the reader for a kind and keeps only the verdict, so a caller that needs the
 * number parses the text again.
 */
#include "cli/value_kinds.hpp"

#include <limits>

#include "core/text.hpp"

namespace mervane::cli {

namespace {

// Reads digits of `base` after an optional single '+'. Empty text, a sign alone, any other
// character and overflow past 64 bits are refused.
enum class ReadError { Empty, InvalidDigit, Overflow };

// An overflow is only noted while the loop goes on, so a bad character further along is still
// reported as InvalidDigit. Works for bases up to 10, as digits are counted from '0'.
std::expected<std::uint64_t, ReadError> read_unsigned(std::string_view text, unsigned base) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(ReadError::Empty);
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c >= static_cast<char>('0' + base)) return std::unexpected(ReadError::InvalidDigit);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, which could wrap. In base 10, at 1844674407370955161 a
    // further digit 5 still fits (it gives the 64-bit maximum), while a 6 sets the flag.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) overflow = true;
    value = value * base + digit;
  }
  if (overflow) return std::unexpected(ReadError::Overflow);
  return value;
}

}  // namespace

std::expected<std::uint64_t, std::string> parse_decimal(std::string_view text, ValueKind kind) {
  auto v = read_unsigned(text, 10);
  if (!v) {
    switch (v.error()) {
      case ReadError::Empty: return std::unexpected(std::string("cannot parse integer from empty string"));
      case ReadError::InvalidDigit: return std::unexpected(std::string("invalid digit found in string"));
      case ReadError::Overflow: break;
    }
  }
  std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  if (kind == ValueKind::U16) max = std::numeric_limits<std::uint16_t>::max();
  if (kind == ValueKind::U32) max = std::numeric_limits<std::uint32_t>::max();
  // An error left here is Overflow, and testing it first keeps *v from being read. It shares the
  // range text with values that are merely too big: U16 refuses "65536" with "65536 is not in
  // 0..=65535".
  if (!v || *v > max) {
    if (kind == ValueKind::U16 || kind == ValueKind::U32) {
      return std::unexpected(std::string(text) + " is not in 0..=" + std::to_string(max));
    }
    return std::unexpected(std::string("number too large to fit in target type"));
  }
  return *v;
}

std::expected<std::uint32_t, std::string> parse_socket_mode(std::string_view text) {
  const std::string quoted = "invalid socket mode '" + std::string(text) + "': expected octal ";
  std::string_view rest = text;
  while (rest.starts_with("0o")) rest.remove_prefix(2);
  auto v = read_unsigned(rest, 8);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(quoted + "like 660");
  }
  // "0o660" arrives here as 432 and passes; "1000" is 512, one above 0777 (511), and is refused.
  if (*v < 1 || *v > 0777) return std::unexpected(quoted + "range 001..777");
  return static_cast<std::uint32_t>(*v);
}

std::string check_value(ValueKind kind, std::string_view text) {
  switch (kind) {
    case ValueKind::Text:
      return is_valid_utf8(text) ? std::string() : std::string("invalid UTF-8 was detected");
    case ValueKind::Path:
      return text.empty() ? std::string("a value is required (the path must not be empty)") : std::string();
    case ValueKind::U16:
    case ValueKind::U32:
    case ValueKind::U64:
    case ValueKind::Count: {
      auto v = parse_decimal(text, kind);
      return v ? std::string() : v.error();
    }
    case ValueKind::SocketMode: {
      // Checked first because a refusal by parse_socket_mode quotes the text. The numeric kinds
      // need no such check: they quote only text made of digits and a sign.
      if (!is_valid_utf8(text)) return "invalid UTF-8 was detected";
      auto v = parse_socket_mode(text);
      return v ? std::string() : v.error();
    }
    case ValueKind::Flag: return "a flag takes no value";
  }
  return {};
}

}  // namespace mervane::cli
