// A first-in first-out queue of requests handed between threads (the caller locks), taken in
// batches.
//
// Its storage is kept and reused: std::deque allocates a node for every item or two of this size
// on the producer's thread and frees it on the consumer's, once per request. Taken items leave a
// gap at the front, reclaimed when the queue empties (the usual case: a consumer takes all there
// is) or when the gap grows past half of the storage.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace mervane::asgi {

template <class T>
class BatchQueue {
 public:
  bool empty() const noexcept { return head_ == items_.size(); }
  std::size_t size() const noexcept { return items_.size() - head_; }

  void push(T item) { items_.push_back(std::move(item)); }

  // Moves up to `n` of the oldest items, in order, to the end of `out`.
  void take(std::size_t n, std::vector<T>& out) {
    n = std::min(n, size());
    if (n == 0) return;
    if (head_ == 0 && n == items_.size() && out.empty()) {
      out.swap(items_);  // both keep their storage for the next round
      return;
    }
    const auto first = items_.begin() + static_cast<std::ptrdiff_t>(head_);
    out.insert(out.end(), std::make_move_iterator(first), std::make_move_iterator(first + static_cast<std::ptrdiff_t>(n)));
    head_ += n;
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    } else if (head_ > kMinGap && 2 * head_ > items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

 private:
  static constexpr std::size_t kMinGap = 32;
  std::vector<T> items_;
  std::size_t head_ = 0;  // items_[0, head_) were taken
};

}  // namespace mervane::asgi
