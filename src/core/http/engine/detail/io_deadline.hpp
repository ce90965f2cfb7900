// One reusable timer per connection bounding each wait for I/O.
//
// Arming a wait costs a clock read: the timer itself is re-armed only when it fires (or when a
// shorter deadline is asked for), so a busy connection does not touch the timer queue per read.
// When a deadline passes while a wait is pending, the socket's operations are cancelled and the
// waiting coroutine sees `expired()`.
//
// Not thread-safe: the timer handler and the connection's coroutine must run on one strand.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace mervane::engine {

class IoDeadline {
 public:
  using Socket = asio::ip::tcp::socket::lowest_layer_type;

  IoDeadline(const IoDeadline&) = delete;
  IoDeadline& operator=(const IoDeadline&) = delete;

  // A wait of at most `seconds` begins (0: it expires at once, unless the operation completes
  // without waiting).
  void begin(std::uint64_t seconds);
  // A wait that ends at `at` at the latest (already past: as begin(0)).
  void begin_until(std::chrono::steady_clock::time_point at);
  // The wait ended (completed, failed or cancelled). Returns whether it was cut by the deadline.
  bool end() noexcept {
    active_ = false;
    bool e = expired_;
    expired_ = false;
    return e;
  }
  // The socket moved (handed from the connection entry to a protocol loop): cancel this one now.
  void rebind(Socket& socket) noexcept { socket_ = &socket; }
  // The connection is over: stop the timer and forget the socket.
  void close() noexcept;

 private:
  IoDeadline(const asio::any_io_executor& ex, Socket& socket) : timer_(ex), socket_(&socket) {}
  void arm(std::chrono::steady_clock::time_point at);
  void on_timer(std::uint64_t generation);

  asio::steady_timer timer_;
  Socket* socket_;
  std::chrono::steady_clock::time_point deadline_{};
  std::uint64_t generation_ = 0;  // identifies the latest arming; older handlers do nothing
  bool armed_ = false;
  bool active_ = false;
  bool expired_ = false;
  std::weak_ptr<IoDeadline> self_;
  friend std::shared_ptr<IoDeadline> make_io_deadline(const asio::any_io_executor&, Socket&);
};

std::shared_ptr<IoDeadline> make_io_deadline(const asio::any_io_executor& ex, IoDeadline::Socket& socket);

}  // namespace mervane::engine
