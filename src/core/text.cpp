/*
 * Trims, case-converts, compares and validates text and formats numbers, calling on ICU where
 * ASCII rules do not suffice. Both Unicode case functions go through convert_case, which answers
 * pure ASCII directly and takes other text through utf8_lossy, then to UTF-16 and back. utf8_lossy
 * in turn asks is_valid_utf8 first and copies valid input whole. The ascii_ functions work byte by
 * byte and leave bytes from 0x80 up unchanged. No state is kept between calls.
 */
#include "core/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cstring>
#include <vector>

namespace mervane {
namespace {

// Moves i past the character only when it is white space. On false i stays put, which leaves the
// caller's loop on the boundary; malformed bytes give a negative c and end the trim there.
bool is_white(std::string_view s, std::size_t& i, bool forward) {
  // Decodes one code point at i (forward) or ending at i (backward) and reports White_Space.
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  UChar32 c;
  if (forward) {
    std::int32_t j = static_cast<std::int32_t>(i);
    U8_NEXT(p, j, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
    i = static_cast<std::size_t>(j);
  } else {
    std::int32_t j = static_cast<std::int32_t>(i);
    // j starts one past the character and ends on its first byte: for U+00A0 (C2 A0) ending at 5,
    // i becomes 3.
    U8_PREV(p, 0, j, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
    i = static_cast<std::size_t>(j);
  }
  return true;
}

enum class Case { Lower, Upper };

std::string convert_case(std::string_view text, Case which) {
  if (text.empty()) return {};
  // Fast path: pure ASCII needs no ICU.
  bool ascii = true;
  for (unsigned char c : text) ascii &= c < 0x80;
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (which == Case::Lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (which == Case::Upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return out;
  }
  // The strict conversion below fails on malformed UTF-8, so that is replaced first. The error
  // returns hand back this text with its case unchanged.
  const std::string valid = utf8_lossy(text);
  UErrorCode err = U_ZERO_ERROR;
  std::int32_t len16 = 0;
  // With no buffer this only measures the UTF-16 length and reports an overflow. The code is reset
  // afterwards because ICU functions return at once when given a failure.
  u_strFromUTF8(nullptr, 0, &len16, valid.data(), static_cast<std::int32_t>(valid.size()), &err);
  err = U_ZERO_ERROR;
  std::vector<UChar> src(static_cast<std::size_t>(len16) + 1);
  u_strFromUTF8(src.data(), len16 + 1, nullptr, valid.data(), static_cast<std::int32_t>(valid.size()), &err);
  // Full case mappings can grow a string (e.g. "ß" -> "SS"); 3x covers every mapping.
  std::vector<UChar> dst(static_cast<std::size_t>(len16) * 3 + 4);
  err = U_ZERO_ERROR;
  const auto cap = static_cast<std::int32_t>(dst.size());
  std::int32_t out16 = which == Case::Lower ? u_strToLower(dst.data(), cap, src.data(), len16, "", &err)
                                            : u_strToUpper(dst.data(), cap, src.data(), len16, "", &err);
  if (U_FAILURE(err)) return valid;
  // Three bytes per UTF-16 unit are enough: a surrogate pair is two units and takes four bytes.
  std::string out(static_cast<std::size_t>(out16) * 3 + 4, '\0');
  std::int32_t out8 = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &out8, dst.data(), out16, &err);
  if (U_FAILURE(err)) return valid;
  out.resize(static_cast<std::size_t>(out8));
  return out;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) noexcept {
  std::size_t b = 0;
  while (b < text.size() && is_white(text, b, true)) {
  }
  // In text that is all white space b is already at the end, so the second loop never runs and the
  // result is empty.
  std::size_t e = text.size();
  while (e > b && is_white(text, e, false)) {
  }
  return text.substr(b, e - b);
}

std::string unicode_lower(std::string_view text) { return convert_case(text, Case::Lower); }
std::string unicode_upper(std::string_view text) { return convert_case(text, Case::Upper); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  ascii_lower_in_place(out);
  return out;
}

void ascii_lower_in_place(std::string& text) noexcept {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool ascii_icontains(std::string_view haystack, std::string_view needle) noexcept {
  if (needle.empty()) return true;
  if (needle.size() > haystack.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i)
    if (ascii_iequals(haystack.substr(i, needle.size()), needle)) return true;
  return false;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto n = static_cast<std::int32_t>(bytes.size());
  for (std::int32_t i = 0; i < n;) {
    // ASCII eight bytes at a time: the texts checked here are mostly ASCII.
    if (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      // The mask picks the top bit of each byte, so zero means eight ASCII bytes, whatever the
      // byte order.
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto n = static_cast<std::int32_t>(bytes.size());
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t start = i;
    UChar32 c;
    // U8_NEXT consumes a maximal ill-formed subsequence on error, which is the WHATWG/Unicode
    // "substitution of maximal subparts" rule.
    U8_NEXT(p, i, n, c);
    if (c < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

void append_decimal(std::string& out, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and ec needs no
  // check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(end - buf));
}

std::string octal_text(std::uint64_t v) {
  std::string out;
  // Each pass puts the lowest three bits in front: 0o660 builds "0", "60", "660". Testing after
  // the body gives zero its one digit.
  do {
    out.insert(out.begin(), static_cast<char>('0' + (v & 7)));
    v >>= 3;
  } while (v != 0);
  return out;
}

}  // namespace mervane
