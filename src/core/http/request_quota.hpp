// RequestQuota: how long a worker still keeps connections open, as its engines see it.
//
// A worker with a request limit retires once it has counted that many requests, and a stopping
// (or replaced) worker finishes what it has. In both cases a connection must not be kept alive
// for another request: the HTTP/1 loops count every request here and close the connection after
// the response of a request that reached or passed the limit, or that was read once the worker is
// stopping, unless the client's next request has come already (it is answered too). The request
// that reaches the limit also tells the worker (`on_reached`), which then stops accepting: with
// keep-alive clients no new connection may ever come to notice the limit.
//
// Thread-safe: shared by a worker and all its connections.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace mervane {

class RequestQuota {
 public:
  // `limit` absent or 0: no limit. `on_reached` runs once, on the thread that counts the request
  // reaching the limit; it must neither block nor throw.
  explicit RequestQuota(std::optional<std::uint64_t> limit = std::nullopt, std::function<void()> on_reached = {})
      : limit_(limit.value_or(0)), on_reached_(std::move(on_reached)) {}

  // Counts one request into the worker's `counter`; true when its connection must close after
  // the response.
  bool count(std::atomic<std::uint64_t>& counter) {
    const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    if (limit_ != 0 && n >= limit_) {
      if (n == limit_ && on_reached_) on_reached_();
      return true;
    }
    return stopping();
  }
  // From now on every response closes its connection: the worker is stopping or replaced.
  void stop() noexcept { stopping_.store(true, std::memory_order_relaxed); }
  bool stopping() const noexcept { return stopping_.load(std::memory_order_relaxed); }

 private:
  const std::uint64_t limit_;  // 0: none
  const std::function<void()> on_reached_;
  std::atomic<bool> stopping_{false};
};

}  // namespace mervane
