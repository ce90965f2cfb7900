// The event bus's broadcast queue: one publisher (the collector), one receiver per subscriber.
//
// A ring of `capacity` slots (a power of two). Publishing never waits: the newest event overwrites
// the oldest. Each receiver starts at the newest end (it sees only what is published after it was
// created) and reads at its own pace; one that falls more than `capacity` events behind gets a
// lag report with the number it lost, then goes on with the oldest event still held.
//
// Each event is encoded once, as a whole frame, and shared by every receiver that reads it; a slot
// lets go of its event as soon as every receiver that was there when it was published has read
// or skipped it, so a drained bus holds no memory for old events.
//
// Publishing is skipped outright when no receiver wants the event's kind (receivers whose
// subscription is not yet known want every kind), so a daemon without subscribers builds nothing.
//
// Single-threaded: the publisher and every receiver run on the daemon's one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>

namespace mervane {

// One published event, ready to write.
struct BusEvent {
  std::uint8_t mask_bit = 0;  // the event kind's filter bit
  // The payload is over the frame bound: it is never written, only counted by each subscriber
  // that wanted it.
  bool oversized = false;
  std::string frame;  // header and payload; empty when oversized
};

class EventBroadcast {
 public:
  explicit EventBroadcast(std::size_t capacity);
  EventBroadcast(const EventBroadcast&) = delete;
  EventBroadcast& operator=(const EventBroadcast&) = delete;
  ~EventBroadcast();

  class Receiver;

  // A receiver at the newest end, wanting every kind until its mask is set.
  std::unique_ptr<Receiver> subscribe();

  // Whether any receiver wants events of this kind; the publisher builds nothing otherwise.
  bool wants(std::uint8_t mask_bit) const noexcept;
  void publish(std::shared_ptr<const BusEvent> event);

  std::size_t capacity() const noexcept { return slots_.size(); }
  std::size_t receivers() const noexcept { return receivers_.size(); }
  // Slots still holding an event (for tests of the memory release).
  std::size_t held() const noexcept;

 private:
  struct Slot {
    std::shared_ptr<const BusEvent> event;
    std::size_t unread = 0;  // receivers that have yet to read or skip it
  };
  void release(std::uint64_t seq);
  void add_interest(std::uint8_t mask, int delta) noexcept;
  std::uint64_t oldest() const noexcept { return tail_ > slots_.size() ? tail_ - slots_.size() : 0; }

  std::vector<Slot> slots_;
  std::uint64_t mask_;
  std::uint64_t tail_ = 0;  // sequence number of the next event
  std::vector<Receiver*> receivers_;
  std::array<std::size_t, 3> interest_{};  // receivers wanting each kind
};

class EventBroadcast::Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  struct Next {
    enum class Kind : std::uint8_t { Empty, Event, Lagged } kind = Kind::Empty;
    std::shared_ptr<const BusEvent> event;  // Event
    std::uint64_t lost = 0;                 // Lagged
  };
  // The next event, a lag report, or Empty when nothing new has been published.
  Next poll();

  // Events published since this receiver last read (lost ones included).
  std::uint64_t pending() const noexcept { return bus_ == nullptr ? 0 : bus_->tail_ - next_; }

  // Only the mask's kinds count as wanted from now on (the reading itself is not filtered).
  void set_mask(std::uint8_t mask) noexcept;

  // The next publish cancels `timer` (a session's wake-up); one publish per notify() call.
  void notify(asio::steady_timer& timer) noexcept { waiter_ = &timer; }

 private:
  friend class EventBroadcast;
  explicit Receiver(EventBroadcast& bus) noexcept;
  EventBroadcast* bus_;
  std::uint64_t next_;
  std::uint8_t mask_ = 7;
  asio::steady_timer* waiter_ = nullptr;
};

}  // namespace mervane
