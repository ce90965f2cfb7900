// A counting semaphore for coroutines of a multi-threaded asio runtime: waiting suspends the
// coroutine, never the thread. Waiters are served first come, first served. Thread-safe.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <mutex>

namespace mervane::asgi {

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::uint64_t permits) noexcept : permits_(permits) {}

  // Takes a permit when one is free and nobody queues before us.
  bool try_acquire() noexcept;
  // Suspends until a permit is granted (true) or the semaphore is closed (false). A coroutine
  // destroyed while it waits withdraws from the queue (returning a permit it was just granted).
  asio::awaitable<bool> acquire();
  void release() noexcept;
  // Wakes every waiter with false; later acquires fail at once.
  void close() noexcept;
  std::uint64_t available() const noexcept;

 private:
  struct Waiter;
  mutable std::mutex m_;
  std::uint64_t permits_;
  bool closed_ = false;
  std::deque<Waiter*> waiters_;
};

}  // namespace mervane::asgi
