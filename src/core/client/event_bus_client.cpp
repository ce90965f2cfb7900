/*
 * Subscribes to the event bus and hands out its events one by one. subscribe() goes through
 * connect_and_greet and keeps the socket only if the subscribed reply decodes; next_event() then
 * reads frames until an event or a failure, answering pings in between. The bus is therefore
 * answered only while a caller is inside next_event().
 */
#include "core/client/event_bus_client.hpp"

#include "core/codec/socket_frame.hpp"

namespace mervane::client {

namespace {

// Frame types as raw bytes, so that next_event() can switch directly on the type byte of a frame.
constexpr auto kPing = static_cast<std::uint8_t>(PluginFrameType::Ping);
constexpr auto kPong = static_cast<std::uint8_t>(PluginFrameType::Pong);
constexpr auto kEvent = static_cast<std::uint8_t>(PluginFrameType::Event);
constexpr auto kError = static_cast<std::uint8_t>(PluginFrameType::Error);
constexpr auto kSubscribed = static_cast<std::uint8_t>(PluginFrameType::Subscribed);

ClientError decode_failure(const ServerError& e) { return ClientError::serialize(e.text()); }

}  // namespace

ClientResult<EventBusClient> EventBusClient::subscribe(const EventBusClientOptions& o) {
  PluginSubscribeRequest request{o.filter_mask, o.auth_token, o.client_name};
  auto greeted = connect_and_greet(
      o, GreetingFrames{kPluginMagic, static_cast<std::uint8_t>(PluginFrameType::Subscribe), kSubscribed, kError},
      encode_subscribe_request(request));
  if (!greeted) return client_fail(greeted.error());
  if (auto subscribed = decode_subscribed_reply(greeted->accepted_payload); !subscribed) {
    return client_fail(decode_failure(subscribed.error()));
  }
  return EventBusClient(std::move(greeted->socket));
}

ClientResult<PluginEvent> EventBusClient::next_event() {
  // A pong that cannot be sent usually means the bus has just ended the subscription: the frames
  // it sent before closing (events, then an Error frame saying why) are still read first.
  std::optional<ClientError> pong_failure;
  for (;;) {
    auto frame = socket_.read_frame(kPluginMagic);
    // The earlier pong failure wins over the read failure that follows it, as it came first.
    if (!frame) return client_fail(pong_failure ? std::move(*pong_failure) : frame.error());
    switch (frame->type) {
      case kPing: {
        if (frame->payload.size() < 8) return client_fail(ClientError::serialize(std::string(codec::kUnexpectedEnd)));
        // After one failed pong, later pings are read but not answered; the loop goes on only to
        // find an event or error already sent.
        if (pong_failure) continue;
        if (auto r = socket_.send_frame(kPluginMagic, kPong, std::string_view(frame->payload).substr(0, 8)); !r) {
          pong_failure = r.error();
        }
        continue;
      }
      case kError:
        return client_fail(remote_error(frame->payload));
      case kEvent: {
        auto event = decode_plugin_event(frame->payload);
        if (!event) return client_fail(decode_failure(event.error()));
        return std::move(*event);
      }
      default:
        return client_fail(ClientError::protocol("unexpected frame"));
    }
  }
}

}  // namespace mervane::client
