// An HTTP/2 connection that waits for its client: at rest (no stream at work, nothing left to
// write), or with a request head still arriving (a header block that a read left unfinished).
//
// A connection at rest is an idle connection like a kept-alive HTTP/1 one, and is treated as one:
// while at rest it is in its thread's IdleConnections, so that a worker at max_connections may end
// it for a new client (the longest idle first, HTTP/1 and HTTP/2 alike), and once at rest for the
// keep-alive time-out it ends itself. A head still arriving is treated as the rest of an HTTP/1
// head: it must come whole within worker_timeout of the read that left it unfinished, and the
// stream it opens is no request yet, so a connection whose only activity it is counts as at rest
// for an eviction (the driver reports such a connection at rest). Whatever ends the wait, the
// connection ends by GOAWAY NO_ERROR (RFC 9113 section 6.8) naming the last stream whose head came
// whole, then closes once its streams are done: its client opens a new connection for its next
// request, as it would after an HTTP/1 keep-alive time-out.
//
// The driver reports the rests and the heads as they begin and end (rest(), head()), once per read
// at most; a busy connection pays nothing per frame, and a head that comes whole in one read is
// never seen. The one timer is armed when a wait begins and none is pending for an earlier time;
// when it fires early (a wait that began later) it is armed again for the wait now under way, so a
// connection that waits and works in turn touches the timer queue at most about once per time-out.
//
// Not thread-safe: used on the connection's thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/http/engine/idle_connections.hpp"

struct ssl_st;

namespace mervane::engine {

class H2IdleWatch {
 public:
  // `rest_seconds`: how long a rest may last; `head_seconds`: how long a head may take to arrive
  // (0: no bound). `end(arg)` ends the connection with GOAWAY NO_ERROR, dropping a head still
  // arriving; it runs at most once, on the connection's thread, and must not destroy the watch.
  H2IdleWatch(const asio::any_io_executor& ex, IdleConnections::Socket& socket, ssl_st* tls,
              std::uint64_t rest_seconds, std::uint64_t head_seconds, void (*end)(void*), void* arg);
  ~H2IdleWatch();
  H2IdleWatch(const H2IdleWatch&) = delete;
  H2IdleWatch& operator=(const H2IdleWatch&) = delete;

  // The connection is at rest now, or not (a stream is at work). Nothing once it has ended.
  void rest(bool at_rest) noexcept;
  bool at_rest() const noexcept { return state_->at_rest; }
  // A request head is still arriving now, or not (it came whole). Nothing once it has ended.
  void head(bool arriving) noexcept;
  // Whether the watch ended the connection because a head did not come whole in time (not for a
  // rest that lasted, an eviction or a stop, which end it quietly).
  bool head_timed_out() const noexcept { return state_->head_timed_out; }

 private:
  using Clock = std::chrono::steady_clock;
  // Shared with the timer's handler, which may run after the watch is gone.
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    IdleConnections::Entry entry;
    IdleConnections::Socket* socket;
    ssl_st* tls;
    Clock::duration rest_limit{};
    Clock::duration head_limit{};
    void (*end)(void*);
    void* arg;
    Clock::time_point since{};       // of the rest
    Clock::time_point head_since{};  // of the head
    Clock::time_point armed_at{};
    bool at_rest = false;
    bool head = false;
    bool armed = false;
    bool ended = false;
    bool gone = false;
    bool head_timed_out = false;
  };
  // When the wait under way must end, if it is bounded: a head's bound rules while it arrives.
  static std::optional<Clock::time_point> due(const State& s) noexcept;
  // Arms the timer for the wait under way, unless it is armed for that time or an earlier one.
  static void watch(const std::shared_ptr<State>& s);
  static void arm(const std::shared_ptr<State>& s, Clock::time_point at);
  static void on_timer(const std::shared_ptr<State>& s);
  // Chosen for an eviction, or the worker stops (IdleConnections::Entry's end).
  static void on_chosen(void* state);
  static void finish(State& s);

  std::shared_ptr<State> state_;
};

}  // namespace mervane::engine
