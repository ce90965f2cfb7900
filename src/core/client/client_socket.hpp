// The blocking Unix-socket connection under the Python socket clients (control socket and event
// bus): whole-frame sends and frame reads with the shared 12-byte header.
//
// Frames are bounded as on the servers: a declared payload over 1 MiB is refused ("frame too
// large") before anything is allocated for it. Received bytes go through a buffer of the socket's
// own, so a receive time-out in the middle of a frame loses nothing: the next read goes on where
// this one stopped. A failure that leaves the stream out of step (a header that is not a frame, a
// send that went out in part) marks the connection broken, and every later call fails at once
// with Io "connection is broken; create a new client" rather than read the rest of a frame as a
// new one.
//
// Calls block (the caller releases the Python lock around them); the receive and send time-outs
// set on the socket bound each single receive or send. Not thread-safe: the Python classes hold
// their object exclusively for each call.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/client_error.hpp"

namespace mervane::client {

inline constexpr std::string_view kBrokenConnectionText = "connection is broken; create a new client";

struct ClientFrame {
  std::uint8_t type = 0;
  std::string payload;
};

class ClientSocket {
 public:
  // Connects (close-on-exec). A path of 108 bytes or more, or one holding a NUL byte, fails with
  // Io before any attempt. `timeout` bounds a connect that must wait for room in a full listen
  // queue (none: no bound).
  static ClientResult<ClientSocket> connect(std::string_view path, std::optional<std::chrono::milliseconds> timeout);

  ClientSocket(ClientSocket&& other) noexcept;
  ClientSocket& operator=(ClientSocket&& other) noexcept;
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;
  ~ClientSocket();

  // SO_RCVTIMEO / SO_SNDTIMEO in milliseconds: none clears the time-out, 0 fails with Io
  // "cannot set a 0 duration timeout".
  ClientResult<void> set_receive_timeout(std::optional<std::uint64_t> ms);
  ClientResult<void> set_send_timeout(std::optional<std::uint64_t> ms);

  // Sends the header (version 1, reserved 0) and the payload whole; interrupted sends are retried,
  // SIGPIPE is never raised. Failures: Io ("failed to write whole buffer" when a send takes nothing).
  ClientResult<void> send_frame(std::string_view magic, std::uint8_t type, std::string_view payload);

  // Reads one frame with the expected magic and version 1; the type is not checked. Failures:
  // Io "failed to fill whole buffer" when the stream ends first, Io with the system's text for a
  // receive failure (the would-block text for a time-out), Protocol "invalid frame magic",
  // "unsupported protocol version" or "frame too large".
  ClientResult<ClientFrame> read_frame(std::string_view magic);

  // Called when a receive is interrupted by a signal: returning true ends the read with Io (the
  // bytes that arrived stay buffered), so that a Python caller sees its KeyboardInterrupt instead
  // of waiting on. Without a check the receive is simply retried.
  using InterruptCheck = bool (*)();
  void set_interrupt_check(InterruptCheck check) noexcept { interrupt_check_ = check; }

  bool broken() const noexcept { return broken_; }
  int fd() const noexcept { return fd_; }

 private:
  explicit ClientSocket(int fd) : fd_(fd) {}
  // Receives until `n` bytes are buffered.
  ClientResult<void> fill(std::size_t n);

  int fd_ = -1;
  bool broken_ = false;
  InterruptCheck interrupt_check_ = nullptr;
  std::vector<char> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace mervane::client
