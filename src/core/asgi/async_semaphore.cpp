/*
 * Hands out permits under one mutex, which also guards the flags of each queued waiter. A waiter
 * parks on a timer set to the end of time; release() and close() wake it by cancelling that timer,
 * and the granted flag tells the two apart. With a queue, release() passes its permit straight to
 * the front waiter.
 */
#include "core/asgi/async_semaphore.hpp"

#include <algorithm>
#include <asio/async_result.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/bind_executor.hpp>
#include <asio/use_awaitable.hpp>

namespace mervane::asgi {

struct AsyncSemaphore::Waiter {
  asio::steady_timer* timer;
  bool granted = false;
  bool resumed = false;
};

bool AsyncSemaphore::try_acquire() noexcept {
  std::lock_guard lk(m_);
  if (closed_ || permits_ == 0 || !waiters_.empty()) return false;
  --permits_;
  return true;
}

asio::awaitable<bool> AsyncSemaphore::acquire() {
  {
    std::lock_guard lk(m_);
    if (closed_) co_return false;
    if (permits_ > 0 && waiters_.empty()) {
      --permits_;
      co_return true;
    }
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  // Lives in the coroutine frame while the queue holds a plain pointer to it. It and the timer are
  // declared before the guard below, so the guard takes the pointer off the queue before either is
  // destroyed.
  Waiter w{&timer};
  // Runs also when the frame is destroyed while suspended (runtime shutdown).
  struct Withdraw {
    AsyncSemaphore& s;
    Waiter& w;
    ~Withdraw() {
      std::lock_guard lk(s.m_);
      if (w.resumed) return;
      if (w.granted) {
        ++s.permits_;
      } else {
        auto it = std::find(s.waiters_.begin(), s.waiters_.end(), &w);
        if (it != s.waiters_.end()) s.waiters_.erase(it);
      }
    }
  } withdraw{*this, w};
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        // The state is examined again because the first lock was dropped: a permit may have come
        // free or the semaphore closed since. Both cases use an already expired timer, so the
        // coroutine resumes by the same path.
        std::lock_guard lk(m_);
        // Registration and the wait start under the lock, so a release cannot slip in between.
        if (closed_) {
          timer.expires_at(asio::steady_timer::time_point::min());
        } else if (permits_ > 0 && waiters_.empty()) {
          --permits_;
          w.granted = true;
          timer.expires_at(asio::steady_timer::time_point::min());
        } else {
          waiters_.push_back(&w);
        }
        // Cancellation is how the wait is woken, so the wait's error code means nothing here.
        auto ex = asio::get_associated_executor(handler);
        timer.async_wait(asio::bind_executor(ex, [h = std::move(handler)](std::error_code) mutable { std::move(h)(); }));
      },
      asio::use_awaitable);
  // This lock is declared after the withdraw guard and so is released before the guard's
  // destructor locks the same mutex. Setting resumed tells that destructor that the permit now
  // belongs to the caller.
  std::lock_guard lk(m_);
  w.resumed = true;
  co_return w.granted;
}

void AsyncSemaphore::release() noexcept {
  std::lock_guard lk(m_);
  if (!waiters_.empty() && !closed_) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    // permits_ stays as it is: at 0 with one waiter it remains 0, so a newcomer cannot take the
    // permit before the waiter resumes.
    w->granted = true;
    w->timer->cancel();
    return;
  }
  ++permits_;
}

void AsyncSemaphore::close() noexcept {
  std::lock_guard lk(m_);
  closed_ = true;
  // These waiters have granted still false and so return false; one that release() granted earlier
  // has left the queue and keeps its permit.
  for (Waiter* w : waiters_) w->timer->cancel();
  waiters_.clear();
}

std::uint64_t AsyncSemaphore::available() const noexcept {
  std::lock_guard lk(m_);
  return permits_;
}

}  // namespace mervane::asgi
