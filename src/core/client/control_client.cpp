#include "core/client/control_client.hpp"

#include <limits>
#include <vector>

#include "core/codec/payload.hpp"
#include "core/codec/socket_frame.hpp"

namespace mervane::client {
namespace {

using control::ControlFrameType;
using control::ControlResponse;
using control::ControlStatus;
using control::kControlMagic;

std::uint8_t type_byte(ControlFrameType t) { return static_cast<std::uint8_t>(t); }

ClientError serialize(const ServerError& e) { return ClientError::serialize(e.text()); }

// The Error frame's code and message, or the Serialize error of a payload that does not decode.
ClientError remote_error(std::string_view payload) {
  auto e = codec::decode_error_payload(payload);
  if (!e) return serialize(e.error());
  return ClientError::remote(std::move(e->code), std::move(e->message));
}

std::uint64_t hello_ms(std::optional<std::uint64_t> own, std::chrono::milliseconds fallback) {
  return own ? *own : static_cast<std::uint64_t>(std::max<std::int64_t>(fallback.count(), 1));
}

// The checks both kinds of reply start with: an error status, a missing payload.
ClientResult<void> check_status(const ControlResponse& r, std::string_view action) {
  if (r.status == ControlStatus::Error) {
    if (!r.error) return client_fail(ClientError::protocol("action failed without error details"));
    return client_fail(ClientError::remote(r.error->code, r.error->message));
  }
  if (!r.payload) return client_fail(ClientError::protocol("missing payload for " + std::string(action) + " response"));
  return {};
}

}  // namespace

ClientResult<ControlClient> ControlClient::connect(const ControlClientOptions& options) {
  auto socket = ClientSocket::connect(options.socket, options.hello_timeout);
  if (!socket) return client_fail(socket.error());
  socket->set_interrupt_check(options.interrupt_check);
  // The caller's time-outs, or the greeting's own bound where the caller gave none; 0 is refused
  // here, before anything is sent.
  if (auto r = socket->set_receive_timeout(hello_ms(options.read_timeout_ms, options.hello_timeout)); !r) {
    return client_fail(r.error());
  }
  if (auto r = socket->set_send_timeout(hello_ms(options.write_timeout_ms, options.hello_timeout)); !r) {
    return client_fail(r.error());
  }

  std::string hello;
  control::encode(hello, control::ControlSubscribeRequest{options.auth_token, options.client_name});
  if (auto r = socket->send_frame(kControlMagic, type_byte(ControlFrameType::Subscribe), hello); !r) {
    return client_fail(r.error());
  }
  auto frame = socket->read_frame(kControlMagic);
  if (!frame) return client_fail(frame.error());
  if (frame->type == type_byte(ControlFrameType::Error)) return client_fail(remote_error(frame->payload));
  if (frame->type != type_byte(ControlFrameType::Subscribed)) {
    return client_fail(ClientError::protocol("unexpected first frame"));
  }
  if (frame->payload.empty()) return client_fail(ClientError::serialize(std::string(codec::kUnexpectedEnd)));

  if (auto r = socket->set_receive_timeout(options.read_timeout_ms); !r) return client_fail(r.error());
  if (auto r = socket->set_send_timeout(options.write_timeout_ms); !r) return client_fail(r.error());
  return ControlClient(std::move(*socket));
}

ClientResult<ControlResponse> ControlClient::request(control::ControlAction action,
                                                     std::optional<control::ControlRequestPayload> payload) {
  if (broken()) return client_fail(ClientError::io(std::string(kBrokenConnectionText)));
  const std::uint64_t id = next_request_id_;
  if (next_request_id_ != std::numeric_limits<std::uint64_t>::max()) ++next_request_id_;
  std::string encoded;
  control::encode(encoded, control::ControlRequest{id, action, std::move(payload)});
  auto reply = exchange(id, encoded);
  if (!reply) broken_ = true;
  return reply;
}

ClientResult<ControlResponse> ControlClient::exchange(std::uint64_t id, const std::string& payload) {
  if (auto r = socket_.send_frame(kControlMagic, type_byte(ControlFrameType::Action), payload); !r) {
    return client_fail(r.error());
  }
  while (true) {
    auto frame = socket_.read_frame(kControlMagic);
    if (!frame) return client_fail(frame.error());
    switch (static_cast<ControlFrameType>(frame->type)) {
      case ControlFrameType::ActionResponse: {
        auto response = control::decode_response(frame->payload);
        if (!response) return client_fail(serialize(response.error()));
        if (response->request_id != id) return client_fail(ClientError::protocol("mismatched action response id"));
        return std::move(*response);
      }
      case ControlFrameType::Error:
        return client_fail(remote_error(frame->payload));
      case ControlFrameType::Ping: {
        if (frame->payload.size() < control::kPingBytes) {
          return client_fail(ClientError::serialize(std::string(codec::kUnexpectedEnd)));
        }
        const std::string_view echo(frame->payload.data(), control::kPingBytes);
        if (auto r = socket_.send_frame(kControlMagic, type_byte(ControlFrameType::Pong), echo); !r) {
          return client_fail(r.error());
        }
        break;
      }
      case ControlFrameType::Pong:
        break;
      default:
        return client_fail(ClientError::protocol("unexpected frame"));
    }
  }
}

ClientResult<std::string> check_action_reply(ControlResponse response, std::string_view action) {
  if (auto r = check_status(response, action); !r) return client_fail(r.error());
  if (auto* m = std::get_if<control::MessageText>(&*response.payload)) return std::move(m->text);
  return client_fail(ClientError::protocol("unexpected payload for " + std::string(action) + " response"));
}

template <class T>
ClientResult<T> check_query_reply(ControlResponse response, std::string_view action) {
  if (auto r = check_status(response, action); !r) return client_fail(r.error());
  if (auto* v = std::get_if<T>(&*response.payload)) return std::move(*v);
  return client_fail(ClientError::protocol("unexpected payload for " + std::string(action)));
}

template ClientResult<control::StatusSnapshot> check_query_reply(ControlResponse, std::string_view);
template ClientResult<std::vector<WorkerSnapshot>> check_query_reply(ControlResponse, std::string_view);
template ClientResult<control::ConfigText> check_query_reply(ControlResponse, std::string_view);

}  // namespace mervane::client
