// The bounded hand-off of accepted connections from the accept loop to the handler threads.
//
// One sender (the accept loop), many receivers (handler threads). A capacity of 0 makes it a
// rendezvous: a send succeeds only while a receiver is waiting. Thread-safe.
//
// Receivers that wait on something else as well (an epoll set) are given the queue's readiness as
// an eventfd, readable while items are queued and once the sender is gone; they take items with
// try_receive and count as waiting receivers inside a Waiting scope.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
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

  // `ready_fd`: an eventfd (not owned) kept readable while items are queued, or -1.
  explicit ConnectionQueue(std::size_t capacity, std::size_t receivers, int ready_fd = -1)
      : capacity_(capacity), receivers_(receivers), ready_fd_(ready_fd) {}

  // A receiver waiting elsewhere for the readiness fd: a rendezvous send may complete meanwhile.
  class Waiting {
   public:
    // Only a rendezvous counts its waiting receivers: a bounded queue costs nothing here.
    explicit Waiting(ConnectionQueue& q) : q_(q) {
      if (q_.capacity_ != 0) return;
      std::lock_guard lock(q_.mutex_);
      ++q_.waiting_;
      q_.cv_send_.notify_one();
    }
    ~Waiting() {
      if (q_.capacity_ != 0) return;
      std::lock_guard lock(q_.mutex_);
      --q_.waiting_;
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    ConnectionQueue& q_;
  };

  // Waits at most `timeout` for room. On Full or Disconnected the item is left with the caller.
  SendResult send(T& item, std::chrono::microseconds timeout) {
    std::unique_lock lock(mutex_);
    auto has_room = [&] {
      return receivers_ == 0 || (capacity_ == 0 ? items_.size() < waiting_ : items_.size() < capacity_);
    };
    if (!cv_send_.wait_for(lock, timeout, has_room)) return SendResult::Full;
    if (receivers_ == 0) return SendResult::Disconnected;
    items_.push_back(std::move(item));
    if (items_.size() == 1) signal_ready(true);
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
    return take(closed);
  }

  // An item if one is queued, without waiting; `closed` as for receive. An empty open queue is
  // seen without taking the lock.
  std::optional<T> try_receive(bool& closed) {
    if (!maybe_ready_.load(std::memory_order_acquire)) {
      closed = false;
      return std::nullopt;
    }
    std::unique_lock lock(mutex_);
    return take(closed);
  }

  bool empty() const {
    std::lock_guard lock(mutex_);
    return items_.empty();
  }

  void close_sender() {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
    if (items_.empty()) signal_ready(true);
    cv_recv_.notify_all();
  }

  // A receiver is done for good; with none left, sends report Disconnected.
  void receiver_gone() {
    std::lock_guard lock(mutex_);
    if (receivers_ > 0) --receivers_;
    cv_send_.notify_all();
  }

 private:
  // Called with the lock held.
  std::optional<T> take(bool& closed) {
    closed = false;
    if (!items_.empty()) {
      std::optional<T> item(std::move(items_.front()));
      items_.pop_front();
      if (items_.empty() && !sender_closed_) signal_ready(false);
      cv_send_.notify_one();
      return item;
    }
    closed = sender_closed_;
    return std::nullopt;
  }

  void signal_ready(bool ready) {
    maybe_ready_.store(ready, std::memory_order_release);
    if (ready_fd_ < 0) return;
    std::uint64_t value = 1;
    if (ready) {
      (void)!::write(ready_fd_, &value, sizeof value);
    } else {
      (void)!::read(ready_fd_, &value, sizeof value);  // non-blocking: resets the count
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_send_;
  std::condition_variable cv_recv_;
  std::deque<T> items_;
  std::size_t capacity_;
  std::size_t receivers_;
  std::size_t waiting_ = 0;
  int ready_fd_;
  std::atomic<bool> maybe_ready_{false};  // items are queued or the sender is gone
  bool sender_closed_ = false;
};

}  // namespace mervane::detail
