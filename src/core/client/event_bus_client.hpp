// The subscriber side of the event bus: connect, subscribe, then read events one at a time,
// answering the bus's pings on the way.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/client/client_connect.hpp"
#include "core/client/client_error.hpp"
#include "core/client/client_socket.hpp"
#include "core/logging/plugin_event.hpp"

namespace mervane::client {

// `socket` is the server's plugin_socket; the greeting is the subscription exchange.
struct EventBusClientOptions : ClientOptions {
  std::uint8_t filter_mask = kFilterAll;  // sent as given; the bus keeps the three low bits
};

class EventBusClient {
 public:
  // Connects, sends the Subscribe frame and reads the reply. Failures: Io (connect, time-outs,
  // the stream ended), Serialize (a Subscribed payload under 18 bytes, an Error payload that does
  // not decode), Protocol "unexpected first frame" or a frame-header fault, Remote (the bus's
  // refusal: code and message). After the subscription the given time-outs apply (none: calls
  // wait as long as it takes).
  static ClientResult<EventBusClient> subscribe(const EventBusClientOptions& options);

  // The next event. Pings met first are answered with pongs. Failures: Remote (an Error frame: the
  // bus ends the subscription), Serialize (an undecodable event or a ping under 8 bytes; the frame
  // is consumed and the next call reads on), Protocol "unexpected frame" for any other frame type,
  // and the frame-reading failures of ClientSocket.
  ClientResult<PluginEvent> next_event();

  ClientSocket& socket() noexcept { return socket_; }

 private:
  explicit EventBusClient(ClientSocket socket) : socket_(std::move(socket)) {}
  ClientSocket socket_;
};

}  // namespace mervane::client
