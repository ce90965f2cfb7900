#include "core/http/engine/http2/h2_idle_watch.hpp"

#include <algorithm>

namespace mervane::engine {
namespace {

// Far-future values saturate instead of overflowing the clock: no bound in practice.
std::chrono::steady_clock::duration limit_of(std::uint64_t seconds) {
  constexpr std::uint64_t kMaxSeconds = 100ull * 365 * 24 * 3600;
  return std::chrono::seconds(std::min(seconds, kMaxSeconds));
}

}  // namespace

H2IdleWatch::H2IdleWatch(const asio::any_io_executor& ex, IdleConnections::Socket& socket, ssl_st* tls,
                         std::uint64_t rest_seconds, std::uint64_t head_seconds, void (*end)(void*), void* arg)
    : state_(std::make_shared<State>(ex)) {
  State& s = *state_;
  s.socket = &socket;
  s.tls = tls;
  s.rest_limit = limit_of(rest_seconds);
  s.head_limit = limit_of(head_seconds);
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
  watch(state_);
}

void H2IdleWatch::head(bool arriving) noexcept {
  State& s = *state_;
  if (s.ended || arriving == s.head) return;
  s.head = arriving;
  if (!arriving) {
    // A head that came whole is the client at work: a rest goes on from here (its stream may
    // have been refused).
    if (s.at_rest) s.since = Clock::now();
    return;
  }
  s.head_since = Clock::now();
  watch(state_);
}

std::optional<H2IdleWatch::Clock::time_point> H2IdleWatch::due(const State& s) noexcept {
  if (s.head) {
    if (s.head_limit == Clock::duration::zero()) return std::nullopt;
    return s.head_since + s.head_limit;
  }
  if (s.at_rest && s.rest_limit != Clock::duration::zero()) return s.since + s.rest_limit;
  return std::nullopt;
}

void H2IdleWatch::watch(const std::shared_ptr<State>& s) {
  const auto at = due(*s);
  if (!at || (s->armed && s->armed_at <= *at)) return;
  arm(s, *at);
}

void H2IdleWatch::arm(const std::shared_ptr<State>& s, Clock::time_point at) {
  s->armed = true;
  s->armed_at = at;
  try {
    // A wait pending for a later time is cancelled (its handler sees operation_aborted).
    s->timer.expires_at(at);
    s->timer.async_wait([s](const asio::error_code& ec) {
      if (!ec) on_timer(s);
    });
  } catch (...) {
    // No memory for the wait: this one goes unbounded, as the next one may not.
    s->armed = false;
  }
}

void H2IdleWatch::on_timer(const std::shared_ptr<State>& s) {
  s->armed = false;
  if (s->gone || s->ended) return;
  const auto at = due(*s);
  if (!at) return;  // the next wait arms it again
  if (Clock::now() < *at) return arm(s, *at);
  s->head_timed_out = s->head;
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
