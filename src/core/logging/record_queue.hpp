// The bounded hand-over from the log-socket readers to the collector.
//
// Single-threaded: every user runs on the daemon's one asio thread, so no lock is needed; the two
// timers (never expiring, only cancelled) serve as wake-ups for whoever waits.
//
// The records sit in a ring of slots that grows with the load up to the capacity: a reader decodes
// into the slot at the end (back_slot, push) and the collector reads the one at the front in place
// (front, pop), so a record is never moved on its way through, and a slot's short texts need no
// allocation once the ring has grown.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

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
  // The slot after the last record, to be filled in place and then made the last record by
  // push(); null when the queue is full. What it holds beforehand is unspecified (a record that
  // went through earlier, for its room).
  LogEvent* back_slot();
  void push();

  // Takes the oldest record, if any.
  bool try_pop(LogEvent& out);
  // The oldest record in place (null when empty), for a consumer that is done with it before it
  // calls pop(): no move out of the queue.
  const LogEvent* front() const noexcept { return count_ == 0 ? nullptr : &slots_[head_]; }
  // Drops the oldest record; the queue must not be empty.
  void pop();

  // Wait until a push may succeed / a record may be there (callers check again: other tasks may
  // have taken the room or the record first).
  asio::awaitable<void> wait_for_space();
  asio::awaitable<void> wait_for_record();

  std::size_t size() const noexcept { return count_; }

 private:
  // The slot `i` places after the front.
  std::size_t at(std::size_t i) const noexcept {
    const std::size_t j = head_ + i;
    return j < slots_.size() ? j : j - slots_.size();
  }

  std::vector<LogEvent> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t capacity_;
  asio::steady_timer space_;
  asio::steady_timer ready_;
};

}  // namespace mervane
