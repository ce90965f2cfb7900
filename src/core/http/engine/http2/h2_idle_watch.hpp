// An HTTP/2 connection at rest: no stream open (nor one whose application still runs) and nothing
// left to write. Such a connection is an idle connection like a kept-alive HTTP/1 one, and is
// treated as one: while at rest it is in its thread's IdleConnections, so that a worker at
// max_connections may end it for a new client (the longest idle first, HTTP/1 and HTTP/2 alike),
// and once at rest for the keep-alive time-out it ends itself. Either way it ends by GOAWAY
// NO_ERROR (RFC 9113 section 6.8), then closes once that is written: its client opens a new
// connection for its next request, as it would after an HTTP/1 keep-alive time-out.
//
// The driver reports the rests as they begin and end (rest()); a busy connection pays nothing per
// frame. The one timer is armed when a rest begins and none is pending, and when it fires early
// (a rest that began later) it is armed again for the rest now under way, so a connection that
// rests and works in turn touches the timer queue at most about once per time-out.
//
// Not thread-safe: used on the connection's thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/http/engine/idle_connections.hpp"

struct ssl_st;

namespace mervane::engine {

class H2IdleWatch {
 public:
  // `seconds`: how long a rest may last (0: no bound). `end(arg)` ends the connection with GOAWAY
  // NO_ERROR; it runs at most once, on the connection's thread, and must not destroy the watch.
  H2IdleWatch(const asio::any_io_executor& ex, IdleConnections::Socket& socket, ssl_st* tls, std::uint64_t seconds,
              void (*end)(void*), void* arg);
  ~H2IdleWatch();
  H2IdleWatch(const H2IdleWatch&) = delete;
  H2IdleWatch& operator=(const H2IdleWatch&) = delete;

  // The connection is at rest now, or not (a stream opened). Nothing once it has ended.
  void rest(bool at_rest) noexcept;
  bool at_rest() const noexcept { return state_->at_rest; }

 private:
  using Clock = std::chrono::steady_clock;
  // Shared with the timer's handler, which may run after the watch is gone.
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    IdleConnections::Entry entry;
    IdleConnections::Socket* socket;
    ssl_st* tls;
    Clock::duration limit{};
    void (*end)(void*);
    void* arg;
    Clock::time_point since{};
    bool at_rest = false;
    bool armed = false;
    bool ended = false;
    bool gone = false;
  };
  static void arm(const std::shared_ptr<State>& s, Clock::time_point at);
  static void on_timer(const std::shared_ptr<State>& s);
  // Chosen for an eviction, or the worker stops (IdleConnections::Entry's end).
  static void on_chosen(void* state);
  static void finish(State& s);

  std::shared_ptr<State> state_;
};

}  // namespace mervane::engine
