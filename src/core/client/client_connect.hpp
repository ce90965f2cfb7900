// Connecting a socket client and greeting the server: what the control client and the event-bus
// client share before their own exchanges begin.
//
// The greeting sends one hello frame and reads one frame in reply: the accepting frame, or the
// server's Error frame (its code and message). It never waits without bound: without the caller's
// own time-outs, `greeting_timeout` bounds the connect, each send and each receive until the reply
// is in; after it the caller's time-outs apply (none: calls wait as long as it takes).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/client/client_error.hpp"
#include "core/client/client_socket.hpp"

namespace mervane::client {

struct ClientOptions {
  std::string socket;
  std::optional<std::string> auth_token;
  std::optional<std::string> client_name;
  std::optional<std::uint64_t> read_timeout_ms;   // 0 is refused
  std::optional<std::uint64_t> write_timeout_ms;  // 0 is refused
  ClientSocket::InterruptCheck interrupt_check = nullptr;  // see ClientSocket::set_interrupt_check
  // A socket where no server answers (a full listen queue, a peer that never replies) must not
  // block the caller for ever.
  std::chrono::milliseconds greeting_timeout{5000};
};

// The frame types of one protocol's greeting.
struct GreetingFrames {
  std::string_view magic;
  std::uint8_t hello = 0;
  std::uint8_t accepted = 0;
  std::uint8_t error = 0;
};

struct Greeted {
  ClientSocket socket;
  std::string accepted_payload;  // not examined here
};

// Connects, sends `hello_payload` and reads the reply. Failures: Io (connect, "cannot set a 0
// duration timeout", time-outs, a stream that ended: a server that refuses without a reason),
// Remote (the Error frame; Serialize when its payload does not decode), Protocol "unexpected first
// frame" or a frame-header fault.
ClientResult<Greeted> connect_and_greet(const ClientOptions& options, const GreetingFrames& frames,
                                        std::string_view hello_payload);

// An Error frame's payload as Remote {code, message}, or Serialize when it does not decode.
ClientError remote_error(std::string_view payload);

}  // namespace mervane::client
