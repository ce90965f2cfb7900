/*
 * Runs numbered request and reply exchanges with the master over a ClientSocket. connect() encodes
 * the subscribe request and leaves the greeting to connect_and_greet; request() assigns an id and
 * encodes the action, and exchange() sends it and reads frames until one settles the outcome.
 * check_action_reply and check_query_reply then turn a response into its message or typed payload;
 * both begin with check_status, so an error status is reported before the payload is looked at.
 */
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

// The checks both kinds of reply start with: an error status, a missing payload.
ClientResult<void> check_status(const ControlResponse& r, std::string_view action) {
  if (r.status == ControlStatus::Error) {
    if (!r.error) return client_fail(ClientError::protocol("action failed without error details"));
    return client_fail(ClientError::remote(r.error->code, r.error->message));
  }
  // Both callers dereference the payload right after this check, so an absent one has to end here.
  if (!r.payload) return client_fail(ClientError::protocol("missing payload for " + std::string(action) + " response"));
  return {};
}

}  // namespace

ClientResult<ControlClient> ControlClient::connect(const ControlClientOptions& options) {
  std::string hello;
  control::encode(hello, control::ControlSubscribeRequest{options.auth_token, options.client_name});
  auto greeted = connect_and_greet(options,
                                   GreetingFrames{kControlMagic, type_byte(ControlFrameType::Subscribe),
                                                  type_byte(ControlFrameType::Subscribed),
                                                  type_byte(ControlFrameType::Error)},
                                   hello);
  if (!greeted) return client_fail(greeted.error());
  // Any byte will do, but one must be there.
  if (greeted->accepted_payload.empty()) return client_fail(ClientError::serialize(std::string(codec::kUnexpectedEnd)));
  return ControlClient(std::move(greeted->socket));
}

ClientResult<ControlResponse> ControlClient::request(control::ControlAction action,
                                                     std::optional<control::ControlRequestPayload> payload) {
  // Tested before an id is taken, so a call refused here does not use one up.
  if (broken()) return client_fail(ClientError::io(std::string(kBrokenConnectionText)));
  const std::uint64_t id = next_request_id_;
  // Holds at the maximum rather than wrapping round to 0.
  if (next_request_id_ != std::numeric_limits<std::uint64_t>::max()) ++next_request_id_;
  std::string encoded;
  control::encode(encoded, control::ControlRequest{id, action, std::move(payload)});
  auto reply = exchange(id, encoded);
  // Even a receive time-out, after which ClientSocket could resume, counts as broken here: the
  // late reply would still arrive and meet the next request with the wrong id.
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
        // Only one request is outstanding at a time, so a response with another id cannot be kept
        // for a later caller and ends the exchange.
        if (response->request_id != id) return client_fail(ClientError::protocol("mismatched action response id"));
        return std::move(*response);
      }
      case ControlFrameType::Error:
        return client_fail(remote_error(frame->payload));
      case ControlFrameType::Ping: {
        if (frame->payload.size() < control::kPingBytes) {
          return client_fail(ClientError::serialize(std::string(codec::kUnexpectedEnd)));
        }
        // Only the first kPingBytes are echoed; longer ping payloads are accepted and the rest is
        // dropped. The view points into frame, which outlives the send.
        const std::string_view echo(frame->payload.data(), control::kPingBytes);
        if (auto r = socket_.send_frame(kControlMagic, type_byte(ControlFrameType::Pong), echo); !r) {
          return client_fail(r.error());
        }
        // Leaves the switch, not the loop: the reply to the action is still to come.
        break;
      }
      case ControlFrameType::Pong:
        break;
      default:
        return client_fail(ClientError::protocol("unexpected frame"));
    }
  }
}

// Takes the response by value so that the text can be moved out of its payload instead of copied.
ClientResult<std::string> check_action_reply(ControlResponse response, std::string_view action) {
  if (auto r = check_status(response, action); !r) return client_fail(r.error());
  if (auto* m = std::get_if<control::MessageText>(&*response.payload)) return std::move(m->text);
  return client_fail(ClientError::protocol("unexpected payload for " + std::string(action) + " response"));
}

// The variant must hold exactly T; any other alternative is a protocol error, even if the status
// was good.
template <class T>
ClientResult<T> check_query_reply(ControlResponse response, std::string_view action) {
  if (auto r = check_status(response, action); !r) return client_fail(r.error());
  if (auto* v = std::get_if<T>(&*response.payload)) return std::move(*v);
  return client_fail(ClientError::protocol("unexpected payload for " + std::string(action)));
}

// The template is defined in this source file, so other files can link only against the
// instantiations listed here. A further payload type needs its own line.
template ClientResult<control::StatusSnapshot> check_query_reply(ControlResponse, std::string_view);
template ClientResult<std::vector<WorkerSnapshot>> check_query_reply(ControlResponse, std::string_view);
template ClientResult<control::ConfigText> check_query_reply(ControlResponse, std::string_view);

}  // namespace mervane::client
