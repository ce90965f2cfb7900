// Text helpers shared by the configuration, the command line and the HTTP engine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mervane {

// Removes leading and trailing Unicode White_Space characters (invalid UTF-8 is left in place).
std::string_view trim_unicode(std::string_view text) noexcept;
// Full Unicode case mappings (context-free root locale, e.g. "ß" upper-cases to "SS", the Kelvin
// sign lower-cases to "k"). Invalid UTF-8 input is decoded lossily first.
std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);
// ASCII-only helpers for protocol text.
std::string ascii_lower(std::string_view text);
void ascii_lower_in_place(std::string& text) noexcept;
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;
bool ascii_icontains(std::string_view haystack, std::string_view needle) noexcept;

// The value of a hexadecimal digit (either case), or -1 for any other byte.
// A token character (RFC 9110 section 5.6.2): what a method or a field name is made of.
constexpr bool is_token_char(unsigned char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

constexpr int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_valid_utf8(std::string_view bytes) noexcept;
// Decodes UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends the decimal digits of `v` without a temporary string.
void append_decimal(std::string& out, std::uint64_t v);
// The octal digits of `v` without a prefix (0o660 gives "660"; 0 gives "0"), as socket modes are
// written on command lines and in messages.
std::string octal_text(std::uint64_t v);

}  // namespace mervane
