// The bounded hand-off of accepted connections from the accept loop to the handler threads.
//
// One sender (the accept loop), many receivers (handler threads). A capacity of 0 makes it a
// rendezvous: a send succeeds only while a receiver is waiting. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace mervane::detail {

template <class T>
class ConnectionQueue {
 public:
  enum class SendResult { Sent, Full, Disconnected };

  explicit ConnectionQueue(std::size_t capacity, std::size_t receivers)
      : capacity_(capacity), receivers_(receivers) {}

  // Waits at most `timeout` for room. On Full or Disconnected the item is left with the caller.
  SendResult send(T& item, std::chrono::microseconds timeout) {
    std::unique_lock lock(mutex_);
    auto has_room = [&] {
      return receivers_ == 0 || (capacity_ == 0 ? items_.size() < waiting_ : items_.size() < capacity_);
    };
    if (!cv_send_.wait_for(lock, timeout, has_room)) return SendResult::Full;
    if (receivers_ == 0) return SendResult::Disconnected;
    items_.push_back(std::move(item));
    cv_recv_.notify_one();
    return SendResult::Sent;
  }

  // Waits at most `timeout` for an item. Returns it, or nothing on time-out; `closed` is set when
  // the sender is gone and nothing is left.
  std::optional<T> receive(std::chrono::milliseconds timeout, bool& closed) {
    std::unique_lock lock(mutex_);
    closed = false;
    ++waiting_;
    cv_send_.notify_one();  // a rendezvous sender may proceed now
    cv_recv_.wait_for(lock, timeout, [&] { return !items_.empty() || sender_closed_; });
    --waiting_;
    if (!items_.empty()) {
      std::optional<T> item(std::move(items_.front()));
      items_.pop_front();
      cv_send_.notify_one();
      return item;
    }
    closed = sender_closed_;
    return std::nullopt;
  }

  bool empty() const {
    std::lock_guard lock(mutex_);
    return items_.empty();
  }

  void close_sender() {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
    cv_recv_.notify_all();
  }

  // A receiver is done for good; with none left, sends report Disconnected.
  void receiver_gone() {
    std::lock_guard lock(mutex_);
    if (receivers_ > 0) --receivers_;
    cv_send_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_send_;
  std::condition_variable cv_recv_;
  std::deque<T> items_;
  std::size_t capacity_;
  std::size_t receivers_;
  std::size_t waiting_ = 0;
  bool sender_closed_ = false;
};

}  // namespace mervane::detail
