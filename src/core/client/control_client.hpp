// The client side of the control socket: connect and greet the master, then one action exchange
// at a time.
//
// An exchange sends one Action frame and reads frames up to its ActionResponse, answering Pings
// and skipping Pongs on the way. A failure inside an exchange (a time-out, a frame that breaks the
// protocol, a reply that does not decode, the master's Error frame before it closes) leaves the
// stream out of step with the requests, so the connection is marked broken and every later call
// fails at once with Io "connection is broken; create a new client" instead of reading the rest
// of an old reply as the answer to a new request.
//
// Calls block (the Python class releases the interpreter lock around them). Not thread-safe: the
// Python class holds the object exclusively for each call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/client/client_connect.hpp"
#include "core/client/client_error.hpp"
#include "core/client/client_socket.hpp"
#include "core/control/control_protocol.hpp"

namespace mervane::client {

// `socket` is the master's control_socket.
using ControlClientOptions = ClientOptions;

class ControlClient {
 public:
  // Connects, sends the Subscribe frame {auth_token, client_name} and reads the reply: Subscribed
  // with at least one payload byte (its value is not examined). Failures: Io (connect, time-outs,
  // "cannot set a 0 duration timeout", the stream ended: a master that refuses the peer or gets no
  // token closes without a frame), Serialize (an empty Subscribed payload, an Error payload that
  // does not decode), Remote (the master's Error frame, e.g. authentication_failed), Protocol
  // "unexpected first frame" or a frame-header fault. Then the given time-outs apply.
  static ClientResult<ControlClient> connect(const ControlClientOptions& options);

  // One exchange: takes the request id (1 for the first request; the counter saturates at the
  // largest 64-bit value and a failed request uses its id up), sends the action and returns the
  // ActionResponse with that id, whatever its status. Failures: Io, Serialize (a response or an
  // Error payload that does not decode, a Ping under 8 bytes), Protocol ("mismatched action
  // response id", "unexpected frame" for a frame that cannot answer a request, frame-header
  // faults), Remote (an Error frame); each marks the connection broken.
  ClientResult<control::ControlResponse> request(control::ControlAction action,
                                                 std::optional<control::ControlRequestPayload> payload);

  std::uint64_t next_request_id() const noexcept { return next_request_id_; }
  bool broken() const noexcept { return broken_ || socket_.broken(); }

 private:
  explicit ControlClient(ClientSocket socket) : socket_(std::move(socket)) {}
  ClientResult<control::ControlResponse> exchange(std::uint64_t id, const std::string& payload);

  ClientSocket socket_;
  std::uint64_t next_request_id_ = 1;
  bool broken_ = false;
};

// The message of a reload, scale, restart or shutdown reply. Failures: Remote (status Error with
// an error record), Protocol "action failed without error details", "missing payload for {action}
// response", "unexpected payload for {action} response".
ClientResult<std::string> check_action_reply(control::ControlResponse response, std::string_view action);

// The payload of a status, workers or config reply when it is of the kind `T` (StatusSnapshot,
// the worker rows, ConfigText). Failures as check_action_reply, the last one reading
// "unexpected payload for {action}".
template <class T>
ClientResult<T> check_query_reply(control::ControlResponse response, std::string_view action);

}  // namespace mervane::client
