// The bounded hand-over from the log-socket readers to the collector.
//
// Single-threaded: every user runs on the daemon's one asio thread, so no lock is needed; the two
// timers (never expiring, only cancelled) serve as wake-ups for whoever waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "core/logging/log_client.hpp"

namespace mervane {

class RecordQueue {
 public:
  static constexpr std::size_t kCapacity = 8192;

  explicit RecordQueue(const asio::any_io_executor& ex, std::size_t capacity = kCapacity);

  // Adds the record unless the queue is full (then `event` is left untouched).
  bool try_push(LogEvent& event);
  // Takes the oldest record, if any.
  bool try_pop(LogEvent& out);

  // Wait until a push may succeed / a record may be there (callers check again: other tasks may
  // have taken the room or the record first).
  asio::awaitable<void> wait_for_space();
  asio::awaitable<void> wait_for_record();

  std::size_t size() const noexcept { return records_.size(); }

 private:
  std::deque<LogEvent> records_;
  std::size_t capacity_;
  asio::steady_timer space_;
  asio::steady_timer ready_;
};

}  // namespace mervane
