/*
 * Moves whole control frames over a stream socket, where one recv or send may transfer only part
 * of what was asked. The writers all go through write_frame, which refuses an oversized payload
 * and then sends header and payload in turn; the reader checks the header before it allocates room
 * for the payload. Nothing is remembered between calls, so an error in mid-frame loses the frame
 * boundary and the connection cannot be used further.
 */
#include "core/control/control_frame.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "core/codec/socket_frame.hpp"

namespace mervane::control {
namespace {

// With `n` 0 recv is not called: a zero-length recv returns 0, which would be taken for the end of
// the stream. An expired receive time-out arrives as EAGAIN and ends the read as an IoError.
Result<void> receive_exactly(int fd, char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0) {
      return fail(ServerError::io_error_message(std::string(kEndOfStream)));
    } else if (errno != EINTR) {
      return fail(ServerError::io_error(errno));
    }
  }
  return {};
}

Result<void> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // A partial send continues where it stopped: of 10 bytes with 4 taken, the next call offers
      // the remaining 6.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n == 0) {
      return fail(ServerError::io_error_message("failed to write whole buffer"));
    } else if (errno != EINTR) {
      return fail(ServerError::io_error(errno));
    }
  }
  return {};
}

Result<void> write_frame(int fd, ControlFrameType type, std::string_view payload) {
  // Checked before the header goes out, so a refusal leaves the stream at a frame boundary.
  if (payload.size() > codec::kMaxFramePayload) return fail(ServerError::runtime_error("Control payload too large"));
  std::string header;
  codec::append_frame_header(header, kControlMagic, static_cast<std::uint8_t>(type),
                             static_cast<std::uint32_t>(payload.size()));
  if (auto r = send_all(fd, header); !r) return r;
  return send_all(fd, payload);
}

}  // namespace

// A close in mid-frame gives the same error as one between frames; the two cannot be told apart
// here.
bool is_end_of_stream(const ServerError& e) noexcept {
  return e.kind() == ServerError::Kind::IoError && e.os_errno() == 0 && e.text() == kEndOfStream;
}

Result<ControlFrame> read_control_frame(int fd) {
  char header[codec::kFrameHeaderSize];
  if (auto r = receive_exactly(fd, header, sizeof header); !r) return fail(r.error());
  const codec::FrameHeader h = codec::parse_frame_header(header);
  if (h.magic != kControlMagic) return fail(ServerError::runtime_error("Invalid control frame magic"));
  if (h.version != codec::kFrameVersion) return fail(ServerError::runtime_error("Unsupported control protocol version"));
  if (h.type == 0 || h.type > kMaxControlFrameType) return fail(ServerError::runtime_error("Unknown control frame type"));
  if (h.length > codec::kMaxFramePayload) return fail(ServerError::runtime_error("Control frame payload too large"));
  ControlFrame frame{h.type, std::string(h.length, '\0')};
  if (auto r = receive_exactly(fd, frame.payload.data(), frame.payload.size()); !r) return fail(r.error());
  return frame;
}

Result<void> write_subscribed(int fd) { return write_frame(fd, ControlFrameType::Subscribed, std::string_view("\x01", 1)); }

Result<void> write_error_frame(int fd, const ControlError& error) {
  return write_frame(fd, ControlFrameType::Error, codec::encode_error_payload(error.code, error.message));
}

Result<void> write_action_response(int fd, const ControlResponse& response) {
  std::string payload;
  encode(payload, response);
  return write_frame(fd, ControlFrameType::ActionResponse, payload);
}

Result<void> write_pong(int fd, std::string_view ping) {
  // A longer ping is cut to 8 bytes, but a shorter one would be echoed short, so the caller checks
  // the size first.
  return write_frame(fd, ControlFrameType::Pong, ping.substr(0, kPingBytes));
}

}  // namespace mervane::control
