/*
 * Decodes the primitive values of the payload encoding, plus the one writer method not defined
 * inline. Reads go through a position in a borrowed view: fixed-width values and lengths come
 * first, take() cuts out bytes, and the string reads build on length_prefixed(). Methods that read
 * a value before judging it save the position and put it back on failure.
 */
#include "core/codec/payload.hpp"

#include <bit>
#include <cstring>

#include "core/text.hpp"

namespace mervane::codec {

ServerError decode_error(std::string text) { return ServerError::serialization_error(std::move(text)); }

namespace {
std::string byte_text(std::string_view prefix, std::uint8_t b) {
  std::string s(prefix);
  s += std::to_string(b);
  s += ", expected 0 or 1";
  return s;
}
}  // namespace

// Keeps the exact bit pattern, so NaN payloads and negative zero survive the round trip through
// f64().
void PayloadWriter::f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }

ServerError PayloadReader::unexpected_end() { return decode_error(std::string(kUnexpectedEnd)); }

Result<std::string_view> PayloadReader::take(std::size_t n) {
  if (n > remaining()) return fail(unexpected_end());
  std::string_view s = data_.substr(pos_, n);
  pos_ += n;
  return s;
}

Result<std::int64_t> PayloadReader::i64() {
  auto v = u64();
  if (!v) return fail(std::move(v.error()));
  return static_cast<std::int64_t>(*v);
}
Result<double> PayloadReader::f64() {
  auto v = u64();
  if (!v) return fail(std::move(v.error()));
  return std::bit_cast<double>(*v);
}

Result<bool> PayloadReader::boolean() {
  if (remaining() < 1) return fail(unexpected_end());
  // Looks at the byte without consuming it; pos_ moves only once the value is accepted.
  auto b = static_cast<std::uint8_t>(data_[pos_]);
  if (b > 1) return fail(decode_error(byte_text(kInvalidBoolPrefix, b)));
  ++pos_;
  return b == 1;
}

Result<bool> PayloadReader::option_tag() {
  if (remaining() < 1) return fail(unexpected_end());
  auto b = static_cast<std::uint8_t>(data_[pos_]);
  if (b > 1) return fail(decode_error(byte_text(kInvalidTagPrefix, b)));
  ++pos_;
  return b == 1;
}

Result<std::uint32_t> PayloadReader::variant(std::uint32_t count) {
  std::size_t start = pos_;
  auto v = u32();
  if (!v) return v;
  if (*v >= count) {
    // u32() has already moved past the index, so the position is set back. With a count of 3,
    // indexes 0 to 2 pass and 3 fails.
    pos_ = start;
    std::string s(kInvalidVariantPrefix);
    s += std::to_string(*v);
    s += ", expected below ";
    s += std::to_string(count);
    return fail(decode_error(std::move(s)));
  }
  return v;
}

Result<std::string_view> PayloadReader::length_prefixed() {
  std::size_t start = pos_;
  auto n = u64();
  if (!n) return fail(std::move(n.error()));
  // Compare before narrowing: a length beyond what is present never reaches an allocation.
  if (*n > remaining()) {
    pos_ = start;
    return fail(unexpected_end());
  }
  // Cannot fail, since the length was just compared with what remains.
  return take(static_cast<std::size_t>(*n));
}

// Starts again at the length prefix, because the inline path in str_view() moves the position only
// on success.
Result<std::string_view> PayloadReader::checked_str_view() {
  std::size_t start = pos_;
  auto s = length_prefixed();
  if (!s) return s;
  if (!is_valid_utf8(*s)) {
    pos_ = start;
    return fail(decode_error(std::string(kInvalidUtf8)));
  }
  return s;
}

Result<std::string> PayloadReader::str() {
  auto s = str_view();
  if (!s) return fail(std::move(s.error()));
  return std::string(*s);
}

Result<std::string> PayloadReader::bytes() {
  auto s = length_prefixed();
  if (!s) return fail(std::move(s.error()));
  return std::string(*s);
}

Result<std::string_view> PayloadReader::raw(std::size_t n) { return take(n); }

std::size_t PayloadReader::reserve_hint(std::uint64_t declared, std::size_t min_element_size) const noexcept {
  // Guards the division below against a zero size.
  if (min_element_size == 0) min_element_size = 1;
  // With 100 bytes left and elements of at least 8, a declared count of 1000000 gives 12, while a
  // declared 5 stays 5.
  std::uint64_t fit = remaining() / min_element_size;
  return static_cast<std::size_t>(declared < fit ? declared : fit);
}

}  // namespace mervane::codec
