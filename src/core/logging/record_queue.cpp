#include "core/logging/record_queue.hpp"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace mervane {

namespace {
constexpr std::size_t kFirstSlots = 64;
// Texts up to this room stay in their slot for the next record.
constexpr std::size_t kKeptText = 256;
}  // namespace

RecordQueue::RecordQueue(const asio::any_io_executor& ex, std::size_t capacity)
    : capacity_(capacity), space_(ex, asio::steady_timer::time_point::max()),
      ready_(ex, asio::steady_timer::time_point::max()) {}

LogEvent* RecordQueue::back_slot() {
  if (count_ >= capacity_) return nullptr;
  if (count_ == slots_.size()) {
    // Full ring, room left: twice the slots (the records keep their order, the front first).
    std::vector<LogEvent> grown(std::min(capacity_, std::max(kFirstSlots, 2 * slots_.size())));
    for (std::size_t i = 0; i < count_; ++i) grown[i] = std::move(slots_[at(i)]);
    slots_ = std::move(grown);
    head_ = 0;
  }
  return &slots_[at(count_)];
}

void RecordQueue::push() {
  ++count_;
  if (count_ == 1) ready_.cancel();
}

bool RecordQueue::try_push(LogEvent& event) {
  LogEvent* slot = back_slot();
  if (slot == nullptr) return false;
  *slot = std::move(event);
  push();
  return true;
}

bool RecordQueue::try_pop(LogEvent& out) {
  if (count_ == 0) return false;
  out = std::move(slots_[head_]);
  pop();
  return true;
}

void RecordQueue::pop() {
  // A long text (a large log message) does not stay pinned in its slot; short ones keep their room.
  LogEvent& slot = slots_[head_];
  if (const auto* l = std::get_if<LogEvent::Log>(&slot.data); l && l->message.capacity() > kKeptText) {
    slot = LogEvent{};
  } else if (const auto* a = std::get_if<LogEvent::Access>(&slot.data); a && a->uri.capacity() > kKeptText) {
    slot = LogEvent{};
  }
  head_ = at(1);
  --count_;
  if (count_ + 1 == capacity_) space_.cancel();
}

asio::awaitable<void> RecordQueue::wait_for_space() {
  if (count_ < capacity_) co_return;
  co_await space_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> RecordQueue::wait_for_record() {
  if (count_ != 0) co_return;
  co_await ready_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace mervane
