// Any local process may connect to the event bus, and a subscriber reads whatever the socket at its
// path sends: the byte stream goes through the server's frame reader and every payload decoder of
// both sides. A decoded event must encode back to the bytes it was read from, at the size the server
// computes for it. The first input byte picks the read size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/codec/payload.hpp"
#include "core/codec/socket_frame.hpp"
#include "core/logging/plugin_event.hpp"

using namespace mervane;

namespace {

void check_event(std::string_view payload) {
  auto event = decode_plugin_event(payload);
  if (!event) return;
  codec::PayloadWriter w;
  encode_plugin_event(*event, w);
  const std::string& bytes = w.buffer();
  if (bytes.size() != encoded_size(*event) || !payload.starts_with(bytes)) std::abort();
}

void decode_payload(PluginFrameType type, std::string_view payload) {
  switch (type) {
    case PluginFrameType::Subscribe:
      (void)decode_subscribe_request(payload);
      break;
    case PluginFrameType::Event:
      check_event(payload);
      break;
    case PluginFrameType::Subscribed:
      (void)decode_subscribed_reply(payload);
      break;
    case PluginFrameType::Error:
      (void)codec::decode_error_payload(payload);
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  PluginFrameReader reader;
  std::size_t pos = 0;
  for (;;) {
    for (;;) {
      auto next = reader.next();
      if (next.status == PluginFrameReader::Status::Invalid) return 0;
      if (next.status == PluginFrameReader::Status::NeedMore) break;
      decode_payload(next.frame.type, next.frame.payload);
    }
    if (pos == stream.size()) return 0;
    auto room = reader.prepare();
    const std::size_t n = std::min({room.size(), step, stream.size() - pos});
    std::memcpy(room.data(), stream.data() + pos, n);
    reader.commit(n);
    pos += n;
  }
}
