/*
 * Opens a client connection and completes one hello and reply exchange under bounded waits, then
 * hands over the socket with the time-outs the caller asked for. A refusal sent as an error frame
 * is decoded into the server's own code and message; other failures pass on as they came. On
 * failure the caller gets only the error, never a half-greeted socket.
 */
#include "core/client/client_connect.hpp"

#include <algorithm>
#include <cstdint>

#include "core/codec/socket_frame.hpp"

namespace mervane::client {

ClientError remote_error(std::string_view payload) {
  auto e = codec::decode_error_payload(payload);
  if (!e) return ClientError::serialize(e.error().text());
  return ClientError::remote(std::move(e->code), std::move(e->message));
}

ClientResult<Greeted> connect_and_greet(const ClientOptions& o, const GreetingFrames& frames,
                                        std::string_view hello_payload) {
  // The greeting runs under the caller's time-outs, or the greeting's own bound where none is given.
  const auto fallback = static_cast<std::uint64_t>(std::max<std::int64_t>(o.greeting_timeout.count(), 1));
  // The fallback is at least 1 ms, but a caller's explicit 0 is kept and reaches the setters,
  // which refuse it.
  const std::uint64_t read_ms = o.read_timeout_ms.value_or(fallback);
  const std::uint64_t write_ms = o.write_timeout_ms.value_or(fallback);
  // Connecting counts against the write time-out. The clamp keeps a value above INT64_MAX from
  // turning negative in the signed cast.
  auto socket = ClientSocket::connect(
      o.socket, std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(write_ms, INT64_MAX))));
  if (!socket) return client_fail(socket.error());
  socket->set_interrupt_check(o.interrupt_check);
  if (auto r = socket->set_receive_timeout(read_ms); !r) return client_fail(r.error());
  if (auto r = socket->set_send_timeout(write_ms); !r) return client_fail(r.error());

  if (auto r = socket->send_frame(frames.magic, frames.hello, hello_payload); !r) {
    // A server may refuse a client before it reads anything and close at once: its reason may
    // already be waiting.
    auto reply = socket->read_frame(frames.magic);
    // Without a readable error frame, the send failure is reported, not the failure of this extra
    // read.
    if (reply && reply->type == frames.error) return client_fail(remote_error(reply->payload));
    return client_fail(r.error());
  }
  auto reply = socket->read_frame(frames.magic);
  if (!reply) return client_fail(reply.error());
  if (reply->type == frames.error) return client_fail(remote_error(reply->payload));
  if (reply->type != frames.accepted) return client_fail(ClientError::protocol("unexpected first frame"));

  // Only the greeting's own bound is lifted; a time-out the caller gave is already set and stays.
  if (!o.read_timeout_ms) {
    if (auto r = socket->set_receive_timeout(std::nullopt); !r) return client_fail(r.error());
  }
  if (!o.write_timeout_ms) {
    if (auto r = socket->set_send_timeout(std::nullopt); !r) return client_fail(r.error());
  }
  return Greeted{std::move(*socket), std::move(reply->payload)};
}

}  // namespace mervane::client
