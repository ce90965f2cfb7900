/*
 * Cuts a byte stream into records, each a 4-byte little-endian length followed by that many bytes.
 * prepare() sizes the next read from the length once it has arrived, and next() hands out one
 * whole record a call as a view into the buffer.
 */
#include "core/logging/record_framer.hpp"


namespace mervane {

namespace {

// Going through unsigned char keeps a byte such as 0x80 from being sign-extended. The bytes 00 01
// 00 00 read as 256.
std::uint32_t read_le32(const char* p) noexcept {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

}  // namespace

std::span<char> LogRecordFramer::prepare() {
  std::string_view have = buf_.data();
  std::size_t missing = 0;
  if (have.size() >= 4) {
    std::uint32_t len = read_le32(have.data());
    // A too-large prefix is refused by next() before anyone asks for room for it.
    if (len <= kMaxRecordSize && 4 + std::size_t{len} > have.size()) missing = 4 + std::size_t{len} - have.size();
  }
  return buf_.prepare(missing);
}

LogRecordFramer::Next LogRecordFramer::next() noexcept {
  std::string_view have = buf_.data();
  if (have.size() < 4) return {Status::NeedMore, {}};
  std::uint32_t len = read_le32(have.data());
  // Nothing is consumed here, so a further call reports TooLarge again.
  if (len > kMaxRecordSize) return {Status::TooLarge, {}};
  if (have.size() - 4 < len) return {Status::NeedMore, {}};
  buf_.consume(4 + std::size_t{len});
  return {Status::Record, have.substr(4, len)};
}

}  // namespace mervane
