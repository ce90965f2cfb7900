/*
 * Bounds a connection's I/O waits with one timer that is moved as rarely as possible. begin() only
 * records the deadline while a pending expiry is early enough; on_timer() then cancels the
 * socket's operations or arms again for the later deadline. close() makes handlers still queued do
 * nothing.
 */
#include "core/http/engine/detail/io_deadline.hpp"

#include <limits>

namespace mervane::engine {

std::shared_ptr<IoDeadline> make_io_deadline(const asio::any_io_executor& ex, IoDeadline::Socket& socket) {
  std::shared_ptr<IoDeadline> d(new IoDeadline(ex, socket));
  // Weak, so the object does not own itself; each pending handler locks it into an owning
  // reference.
  d->self_ = d;
  return d;
}

void IoDeadline::begin(std::uint64_t seconds) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  // Far-future values saturate instead of overflowing the clock.
  constexpr std::uint64_t kMaxSeconds = 100ull * 365 * 24 * 3600;
  begin_until(now + std::chrono::seconds(seconds > kMaxSeconds ? kMaxSeconds : seconds));
}

void IoDeadline::begin_until(std::chrono::steady_clock::time_point at) {
  deadline_ = at;
  active_ = true;
  expired_ = false;
  // Armed for second 10, a wait until second 35 leaves the timer alone: it fires at 10 and re-arms
  // for 35.
  if (!armed_ || timer_.expiry() > deadline_) arm(deadline_);
}

void IoDeadline::arm(std::chrono::steady_clock::time_point at) {
  ++generation_;
  armed_ = true;
  timer_.expires_at(at);  // cancels a later wait still pending; its handler sees a stale generation
  timer_.async_wait([self = self_.lock(), generation = generation_](const asio::error_code& ec) {
    if (!ec && self) self->on_timer(generation);
  });
}

void IoDeadline::on_timer(std::uint64_t generation) {
  if (generation != generation_ || !socket_) return;
  armed_ = false;
  if (!active_) return;  // nothing waits now; the next begin() re-arms
  if (std::chrono::steady_clock::now() >= deadline_) {
    expired_ = true;
    asio::error_code ignored;
    socket_->cancel(ignored);
  } else {
    arm(deadline_);
  }
}

void IoDeadline::close() noexcept {
  socket_ = nullptr;
  active_ = false;
  ++generation_;
  timer_.cancel();
}

}  // namespace mervane::engine
