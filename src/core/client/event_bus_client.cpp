#include "core/client/event_bus_client.hpp"

#include "core/codec/socket_frame.hpp"

namespace mervane::client {

namespace {

constexpr auto kPing = static_cast<std::uint8_t>(PluginFrameType::Ping);
constexpr auto kPong = static_cast<std::uint8_t>(PluginFrameType::Pong);
constexpr auto kEvent = static_cast<std::uint8_t>(PluginFrameType::Event);
constexpr auto kError = static_cast<std::uint8_t>(PluginFrameType::Error);
constexpr auto kSubscribed = static_cast<std::uint8_t>(PluginFrameType::Subscribed);

ClientError decode_failure(const ServerError& e) { return ClientError::serialize(e.text()); }

ClientError remote_error(std::string_view payload) {
  auto error = codec::decode_error_payload(payload);
  if (!error) return decode_failure(error.error());
  return ClientError::remote(std::move(error->code), std::move(error->message));
}

}  // namespace

ClientResult<EventBusClient> EventBusClient::subscribe(const EventBusClientOptions& o) {
  // The exchange runs under the caller's time-outs, or the default bound where none is given.
  const auto fallback = static_cast<std::uint64_t>(std::max<std::int64_t>(o.subscribe_timeout.count(), 1));
  const std::uint64_t read_ms = o.read_timeout_ms.value_or(fallback);
  const std::uint64_t write_ms = o.write_timeout_ms.value_or(fallback);
  auto socket = ClientSocket::connect(
      o.socket, std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(write_ms, INT64_MAX))));
  if (!socket) return client_fail(socket.error());
  socket->set_interrupt_check(o.interrupt_check);
  if (auto r = socket->set_receive_timeout(read_ms); !r) return client_fail(r.error());
  if (auto r = socket->set_send_timeout(write_ms); !r) return client_fail(r.error());

  PluginSubscribeRequest request{o.filter_mask, o.auth_token, o.client_name};
  if (auto r = socket->send_frame(kPluginMagic, static_cast<std::uint8_t>(PluginFrameType::Subscribe),
                                  encode_subscribe_request(request));
      !r) {
    // The bus refuses some subscribers before it reads anything (the failure rate limit, the ACL)
    // and closes at once: its reason may already be waiting.
    auto reply = socket->read_frame(kPluginMagic);
    if (reply && reply->type == kError) return client_fail(remote_error(reply->payload));
    return client_fail(r.error());
  }
  auto reply = socket->read_frame(kPluginMagic);
  if (!reply) return client_fail(reply.error());
  if (reply->type == kError) return client_fail(remote_error(reply->payload));
  if (reply->type != kSubscribed) return client_fail(ClientError::protocol("unexpected first frame"));
  if (auto subscribed = decode_subscribed_reply(reply->payload); !subscribed) {
    return client_fail(decode_failure(subscribed.error()));
  }

  if (!o.read_timeout_ms) {
    if (auto r = socket->set_receive_timeout(std::nullopt); !r) return client_fail(r.error());
  }
  if (!o.write_timeout_ms) {
    if (auto r = socket->set_send_timeout(std::nullopt); !r) return client_fail(r.error());
  }
  return EventBusClient(std::move(*socket));
}

ClientResult<PluginEvent> EventBusClient::next_event() {
  // A pong that cannot be sent usually means the bus has just ended the subscription: the frames
  // it sent before closing (events, then an Error frame saying why) are still read first.
  std::optional<ClientError> pong_failure;
  for (;;) {
    auto frame = socket_.read_frame(kPluginMagic);
    if (!frame) return client_fail(pong_failure ? std::move(*pong_failure) : frame.error());
    switch (frame->type) {
      case kPing: {
        if (frame->payload.size() < 8) return client_fail(ClientError::serialize(std::string(codec::kUnexpectedEnd)));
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
