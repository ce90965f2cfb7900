// The master's side of control frames on a connected, blocking Unix stream socket: one frame
// reader and the four writers the control server needs.
//
// Reads and writes block; the socket's receive and send time-outs bound each single call. Writes
// use MSG_NOSIGNAL, so a vanished peer is an error result, never SIGPIPE. Not thread-safe: one
// connection thread owns its socket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/control/control_protocol.hpp"
#include "core/error.hpp"

namespace mervane::control {

struct ControlFrame {
  std::uint8_t type = 0;
  std::string payload;
};

// The IoError text of a peer that closed the stream before a whole header or payload arrived.
inline constexpr std::string_view kEndOfStream = "early eof";
// Whether `e` is that end of stream (the client's orderly close).
bool is_end_of_stream(const ServerError& e) noexcept;

// Reads one frame: 12 header bytes, then exactly the declared payload. The checks run in this
// order and refuse with a RuntimeError before any payload byte is read: "Invalid control frame
// magic", "Unsupported control protocol version", "Unknown control frame type" (0 or above 7),
// "Control frame payload too large" (over codec::kMaxFramePayload). Other errors: IoError (a
// failing receive; the end of stream as above). The reserved bytes are not examined.
Result<ControlFrame> read_control_frame(int fd);

// Writers: the header, then the payload, each sent whole. Errors: IoError, and RuntimeError
// "Control payload too large" for an encoded payload over codec::kMaxFramePayload (nothing sent).
Result<void> write_subscribed(int fd);
Result<void> write_error_frame(int fd, const ControlError& error);
Result<void> write_action_response(int fd, const ControlResponse& response);
// `ping` holds the 8 bytes to echo.
Result<void> write_pong(int fd, std::string_view ping);

}  // namespace mervane::control
