/*
 * Numbers events in sequence and uses the low bits of each number to pick its ring slot.
 * Publishing stamps the slot with the current receiver count; a receiver's poll or destructor
 * counts that down, and the last one frees the event. The bus and its receivers hold raw pointers
 * to each other, so whichever is destroyed first unhooks itself from the other.
 */
#include "core/logging/event_broadcast.hpp"

#include <algorithm>
#include <cassert>

namespace mervane {

EventBroadcast::EventBroadcast(std::size_t capacity) : slots_(capacity), mask_(capacity - 1) {
  // Masking with capacity - 1 equals a modulo only for a power of two: with 8 slots, sequence 13
  // lands in slot 5.
  assert(capacity > 0 && (capacity & (capacity - 1)) == 0);
}

EventBroadcast::~EventBroadcast() {
  // Receivers normally go first (they live in the sessions); any left only forget the bus.
  for (Receiver* r : receivers_) r->bus_ = nullptr;
}

std::unique_ptr<EventBroadcast::Receiver> EventBroadcast::subscribe() {
  std::unique_ptr<Receiver> r(new Receiver(*this));
  receivers_.push_back(r.get());
  add_interest(r->mask_, +1);
  return r;
}

bool EventBroadcast::wants(std::uint8_t mask_bit) const noexcept {
  for (int i = 0; i < 3; ++i) {
    if ((mask_bit & (1u << i)) != 0 && interest_[static_cast<std::size_t>(i)] != 0) return true;
  }
  return false;
}

void EventBroadcast::publish(std::shared_ptr<const BusEvent> event) {
  if (receivers_.empty()) return;
  Slot& slot = slots_[tail_ & mask_];
  slot.event = std::move(event);
  slot.unread = receivers_.size();
  ++tail_;
  for (Receiver* r : receivers_) {
    if (r->waiter_ != nullptr) std::exchange(r->waiter_, nullptr)->cancel();
  }
}

std::size_t EventBroadcast::held() const noexcept {
  return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.event != nullptr; }));
}

// `seq` must not be below oldest(): with 4 slots, sequences 1 and 5 share slot 1, so releasing an
// overwritten 1 would take a count from 5.
void EventBroadcast::release(std::uint64_t seq) {
  Slot& slot = slots_[seq & mask_];
  if (slot.unread > 0 && --slot.unread == 0) slot.event.reset();
}

void EventBroadcast::add_interest(std::uint8_t mask, int delta) noexcept {
  for (std::size_t i = 0; i < 3; ++i) {
    if ((mask & (1u << i)) != 0) interest_[i] = static_cast<std::size_t>(static_cast<long long>(interest_[i]) + delta);
  }
}

EventBroadcast::Receiver::Receiver(EventBroadcast& bus) noexcept : bus_(&bus), next_(bus.tail_) {}

EventBroadcast::Receiver::~Receiver() {
  if (bus_ == nullptr) return;
  EventBroadcast& b = *bus_;
  // Everything still held that this receiver was counted for is now read as far as it goes.
  for (std::uint64_t seq = std::max(next_, b.oldest()); seq < b.tail_; ++seq) b.release(seq);
  b.add_interest(mask_, -1);
  b.receivers_.erase(std::find(b.receivers_.begin(), b.receivers_.end(), this));
}

EventBroadcast::Receiver::Next EventBroadcast::Receiver::poll() {
  Next out;
  if (bus_ == nullptr || next_ == bus_->tail_) return out;
  EventBroadcast& b = *bus_;
  // With 4 slots, tail_ 10 and next_ 3, oldest() is 6: the report says 3 lost and reading resumes
  // at 6.
  if (std::uint64_t oldest = b.oldest(); next_ < oldest) {
    out.kind = Next::Kind::Lagged;
    out.lost = oldest - next_;
    next_ = oldest;
    return out;
  }
  Slot& slot = b.slots_[next_ & b.mask_];
  out.kind = Next::Kind::Event;
  // Copied before release(), which empties the slot when this is the last reader.
  out.event = slot.event;
  b.release(next_);
  ++next_;
  return out;
}

void EventBroadcast::Receiver::set_mask(std::uint8_t mask) noexcept {
  if (bus_ != nullptr) {
    bus_->add_interest(mask_, -1);
    bus_->add_interest(mask, +1);
  }
  mask_ = mask;
}

}  // namespace mervane
