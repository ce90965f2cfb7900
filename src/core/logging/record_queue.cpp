#include "core/logging/record_queue.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace mervane {

RecordQueue::RecordQueue(const asio::any_io_executor& ex, std::size_t capacity)
    : capacity_(capacity), space_(ex, asio::steady_timer::time_point::max()),
      ready_(ex, asio::steady_timer::time_point::max()) {}

bool RecordQueue::try_push(LogEvent& event) {
  if (records_.size() >= capacity_) return false;
  records_.push_back(std::move(event));
  if (records_.size() == 1) ready_.cancel();
  return true;
}

bool RecordQueue::try_pop(LogEvent& out) {
  if (records_.empty()) return false;
  out = std::move(records_.front());
  records_.pop_front();
  if (records_.size() + 1 == capacity_) space_.cancel();
  return true;
}

asio::awaitable<void> RecordQueue::wait_for_space() {
  if (records_.size() < capacity_) co_return;
  co_await space_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> RecordQueue::wait_for_record() {
  if (!records_.empty()) co_return;
  co_await ready_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace mervane
