/*
 * Takes request body bytes out of a connection's read buffer, either by known length or through a
 * decoder whose steps report framing to skip and the data behind it.
 */
#include "core/http/engine/body_reading.hpp"

#include <cstdint>
#include <cstring>

namespace mervane::engine {

Result<void> make_room_for_body(ReadBuffer& buffer, std::size_t length) {
  // The second test also keeps the subtraction below from wrapping; a 5000-byte body with 1200
  // buffered reserves 3800.
  if (length > kBufferedRequestBytes || length <= buffer.size()) return {};
  return buffer.reserve(length - buffer.size());
}

Bytes split_read_body(ReadBuffer& buffer, std::size_t length, std::size_t min_capacity) {
  Bytes body = buffer.split_front(length);
  if (length >= kMinCachedBlock && buffer.empty()) buffer.recycle(min_capacity);
  return body;
}

Result<Gathered> gather_body(BodyDecoder& decoder, ReadBuffer& buffer, std::string& out, std::size_t limit) {
  for (;;) {
    auto step = decoder.step(buffer.view(), SIZE_MAX);
    if (!step) return fail(std::move(step.error()));
    out.append(step->data);
    // Must follow the append, because the data is a view into this buffer.
    buffer.discard_front(step->skip + step->data.size());
    // Tested before the limit, so a body ending in this step is Done even if it exceeds the limit.
    if (step->done) return Gathered::Done;
    if (out.size() > limit) return Gathered::Large;
    if (step->data.empty()) return Gathered::NeedMore;
  }
}

Result<std::size_t> copy_body(BodyDecoder& decoder, ReadBuffer& buffer, std::span<char> out) {
  auto step = decoder.step(buffer.view(), out.size());
  if (!step) return fail(std::move(step.error()));
  if (!step->data.empty()) std::memcpy(out.data(), step->data.data(), step->data.size());
  buffer.discard_front(step->skip + step->data.size());
  return step->data.size();
}

Result<Bytes> split_body(BodyDecoder& decoder, ReadBuffer& buffer, std::size_t max) {
  auto step = decoder.step(buffer.view(), max);
  if (!step) return fail(std::move(step.error()));
  // Dropping the framing first puts the data at the buffer's front, where the split starts.
  buffer.discard_front(step->skip);
  return buffer.split_front(step->data.size());
}

}  // namespace mervane::engine
