#include "core/http/engine/http2/h2_idle_watch.hpp"

#include <algorithm>

namespace mervane::engine {

H2IdleWatch::H2IdleWatch(const asio::any_io_executor& ex, IdleConnections::Socket& socket, ssl_st* tls,
                         std::uint64_t seconds, void (*end)(void*), void* arg)
    : state_(std::make_shared<State>(ex)) {
  State& s = *state_;
  s.socket = &socket;
  s.tls = tls;
  // Far-future values saturate instead of overflowing the clock: no bound in practice.
  constexpr std::uint64_t kMaxSeconds = 100ull * 365 * 24 * 3600;
  s.limit = seconds == 0 ? Clock::duration::zero() : Clock::duration(std::chrono::seconds(std::min(seconds, kMaxSeconds)));
  s.end = end;
  s.arg = arg;
}

H2IdleWatch::~H2IdleWatch() {
  State& s = *state_;
  s.gone = true;
  s.entry.leave();
  s.timer.cancel();
}

void H2IdleWatch::rest(bool at_rest) noexcept {
  State& s = *state_;
  if (s.ended || at_rest == s.at_rest) return;
  s.at_rest = at_rest;
  if (!at_rest) {
    s.entry.leave();
    return;
  }
  s.since = Clock::now();
  s.entry.enter(*s.socket, s.tls, &H2IdleWatch::on_chosen, &s);
  if (s.limit != Clock::duration::zero() && !s.armed) arm(state_, s.since + s.limit);
}

void H2IdleWatch::arm(const std::shared_ptr<State>& s, Clock::time_point at) {
  s->armed = true;
  try {
    s->timer.expires_at(at);
    s->timer.async_wait([s](const asio::error_code& ec) {
      if (!ec) on_timer(s);
    });
  } catch (...) {
    // No memory for the wait: this rest goes unbounded, as the next one may not.
    s->armed = false;
  }
}

void H2IdleWatch::on_timer(const std::shared_ptr<State>& s) {
  s->armed = false;
  if (s->gone || s->ended || !s->at_rest) return;  // a later rest arms it again
  const auto until = s->since + s->limit;
  if (Clock::now() < until) return arm(s, until);
  s->entry.leave();
  finish(*s);
}

void H2IdleWatch::on_chosen(void* state) { finish(*static_cast<State*>(state)); }

void H2IdleWatch::finish(State& s) {
  if (s.ended) return;
  s.ended = true;
  s.end(s.arg);
}

}  // namespace mervane::engine
