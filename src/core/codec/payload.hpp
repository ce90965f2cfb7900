// The payload encoding shared by the log socket, the control socket and the event bus.
//
// Little-endian fixed-width integers; f64 as the 8 bytes of its IEEE-754 double; bool as one
// byte 0 or 1; an optional value as a tag byte (0 absent, 1 present) before the value; an
// enumeration as a u32 variant index before its fields; strings and byte strings as a u64 byte
// count followed by the bytes; a sequence as a u64 element count followed by the elements; a
// record as its fields in order with nothing between them.
//
// PayloadReader never allocates more than the bytes actually present: a declared length larger
// than what remains is "unexpected end" before any allocation, and sequence counts go through
// reserve_hint() so that a hostile count cannot reserve a huge vector. Bytes after the fields a
// decoder reads are ignored. Neither class is thread-safe; both are cheap to create per payload.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/text.hpp"

namespace mervane::codec {

// The decode-error texts. Every decode failure is a SerializationError carrying one of them.
inline constexpr std::string_view kUnexpectedEnd = "unexpected end of file";
// Built as "<prefix><byte>, expected 0 or 1".
inline constexpr std::string_view kInvalidTagPrefix = "invalid option tag ";
inline constexpr std::string_view kInvalidBoolPrefix = "invalid boolean byte ";
inline constexpr std::string_view kInvalidUtf8 = "invalid UTF-8 in string";
// Built as "invalid variant index <index>, expected below <count>".
inline constexpr std::string_view kInvalidVariantPrefix = "invalid variant index ";

// Appends encoded values to a byte string: its own, or one the caller passes in (for example a
// frame buffer whose header was written first). Encoding cannot fail.
class PayloadWriter {
 public:
  PayloadWriter() : out_(&own_) {}
  // Appends to `out`, which must outlive the writer.
  explicit PayloadWriter(std::string& out) : out_(&out) {}
  PayloadWriter(const PayloadWriter&) = delete;
  PayloadWriter& operator=(const PayloadWriter&) = delete;

  void u8(std::uint8_t v) { out_->push_back(static_cast<char>(v)); }
  void u16(std::uint16_t v) { le(v, 2); }
  void u32(std::uint32_t v) { le(v, 4); }
  void u64(std::uint64_t v) { le(v, 8); }
  void i64(std::int64_t v) { le(static_cast<std::uint64_t>(v), 8); }
  void f64(double v);
  void boolean(bool v) { u8(v ? 1 : 0); }
  // Option tag: write none(), or some() followed by the value.
  void none() { u8(0); }
  void some() { u8(1); }
  void variant(std::uint32_t index) { u32(index); }
  // u64 length + bytes; used for UTF-8 text and raw byte strings alike.
  void str(std::string_view s) {
    u64(s.size());
    out_->append(s);
  }
  void bytes(std::string_view b) { str(b); }
  void seq_len(std::uint64_t n) { u64(n); }
  // Raw bytes with no length (fixed-size fields such as an 8-byte ping payload).
  void raw(std::string_view b) { out_->append(b); }

  std::string& buffer() noexcept { return *out_; }
  std::size_t size() const noexcept { return out_->size(); }
  // Moves the writer's own buffer out (empty when it writes to a caller's buffer).
  std::string take() { return std::move(own_); }

 private:
  void le(std::uint64_t v, int n) {
    char b[8];
    for (int i = 0; i < n; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    out_->append(b, static_cast<std::size_t>(n));
  }
  std::string own_;
  std::string* out_;
};

// Reads encoded values from a byte view, front to back. Each read either consumes its bytes and
// returns the value, or returns a SerializationError and leaves the position unchanged.
// The view must outlive the reader and every view str_view() returned.
class PayloadReader {
 public:
  explicit PayloadReader(std::string_view data) noexcept : data_(data) {}

  // Fixed-width values are read inline: a decoder reads many of them per record.
  Result<std::uint8_t> u8() { return fixed<std::uint8_t>(); }
  Result<std::uint16_t> u16() { return fixed<std::uint16_t>(); }
  Result<std::uint32_t> u32() { return fixed<std::uint32_t>(); }
  Result<std::uint64_t> u64() { return fixed<std::uint64_t>(); }
  Result<std::int64_t> i64();
  Result<double> f64();
  // Byte 0 or 1; any other byte fails with kInvalidBoolPrefix.
  Result<bool> boolean();
  // Option tag: false absent, true present; any other byte fails with kInvalidTagPrefix.
  Result<bool> option_tag();
  // A u32 variant index below `count`; others fail with kInvalidVariantPrefix.
  Result<std::uint32_t> variant(std::uint32_t count);
  // Length-prefixed UTF-8 text (invalid UTF-8 fails with kInvalidUtf8).
  Result<std::string> str();
  // The same without a copy; the view points into the reader's data. Inline for the common case
  // (a whole, valid text), which a decoder meets several times per record.
  Result<std::string_view> str_view() {
    if (remaining() >= sizeof(std::uint64_t)) [[likely]] {
      std::uint64_t n;
      std::memcpy(&n, data_.data() + pos_, sizeof n);
      if constexpr (std::endian::native == std::endian::big) n = std::byteswap(n);
      if (n <= remaining() - sizeof n) [[likely]] {
        const std::string_view s = data_.substr(pos_ + sizeof n, static_cast<std::size_t>(n));
        if (is_valid_utf8(s)) [[likely]] {
          pos_ += sizeof n + s.size();
          return s;
        }
      }
    }
    return checked_str_view();
  }
  // Length-prefixed bytes, not checked for UTF-8.
  Result<std::string> bytes();
  // A u64 element count. Use reserve_hint() before reserving room for the elements.
  Result<std::uint64_t> seq_len() { return u64(); }
  // Exactly n raw bytes.
  Result<std::string_view> raw(std::size_t n);

  // How many elements of at least `min_element_size` encoded bytes can still be present: the
  // most a decoder should reserve for a declared count, whatever the count claims.
  std::size_t reserve_hint(std::uint64_t declared, std::size_t min_element_size) const noexcept;

  std::size_t position() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return data_.size() - pos_; }

 private:
  template <class U>
  Result<U> fixed() {
    if (remaining() < sizeof(U)) [[unlikely]] return fail(unexpected_end());
    U v;
    std::memcpy(&v, data_.data() + pos_, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    pos_ += sizeof v;
    return v;
  }
  static ServerError unexpected_end();
  Result<std::string_view> take(std::size_t n);
  // A u64 length and that many bytes; on failure the position is unchanged.
  Result<std::string_view> length_prefixed();
  // str_view() the long way, which says what is wrong.
  Result<std::string_view> checked_str_view();
  std::string_view data_;
  std::size_t pos_ = 0;
};

// The SerializationError of a decode failure with the given text.
ServerError decode_error(std::string text);

}  // namespace mervane::codec

// Decoders read field after field and give up at the first failure; these two keep that short.
// Unwraps a Result into a new variable `var`, returning its error from the enclosing function.
#define MERVANE_TRY_READ(var, expr)                        \
  auto var##_r = (expr);                                   \
  if (!var##_r) return fail(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

// The same, storing the value into `target`.
#define MERVANE_READ_INTO(target, expr)                \
  do {                                                 \
    auto read_ = (expr);                               \
    if (!read_) return fail(std::move(read_.error())); \
    (target) = std::move(*read_);                      \
  } while (false)
