// The broadcast queue between the collector and the subscriber sessions.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "core/logging/event_broadcast.hpp"

namespace mervane {
namespace {

using Kind = EventBroadcast::Receiver::Next::Kind;

std::shared_ptr<const BusEvent> event(std::string text, std::uint8_t bit = 1) {
  return std::make_shared<const BusEvent>(BusEvent{bit, false, std::move(text)});
}

// Polls once and turns the outcome into text, so that a test compares an event, an empty queue and
// a reported loss in the same way; the event is read just when the kind is neither Empty nor
// Lagged.
std::string next_text(EventBroadcast::Receiver& r) {
  auto n = r.poll();
  if (n.kind == Kind::Empty) return "<empty>";
  if (n.kind == Kind::Lagged) return "<lost " + std::to_string(n.lost) + ">";
  return n.event->frame;
}

TEST(EventBroadcastTest, ReceiversSeeOnlyWhatIsPublishedAfterThem) {
  EventBroadcast bus(4);
  bus.publish(event("dropped: nobody listens"));
  EXPECT_EQ(bus.held(), 0u);
  auto a = bus.subscribe();
  bus.publish(event("one"));
  auto b = bus.subscribe();
  bus.publish(event("two"));
  EXPECT_EQ(next_text(*a), "one");
  EXPECT_EQ(next_text(*a), "two");
  EXPECT_EQ(next_text(*a), "<empty>");
  EXPECT_EQ(next_text(*b), "two");
  EXPECT_EQ(next_text(*b), "<empty>");
}

TEST(EventBroadcastTest, ASlowReceiverIsToldHowManyItLostThenGoesOnWithTheOldest) {
  EventBroadcast bus(4);
  auto fast = bus.subscribe();
  auto slow = bus.subscribe();
  for (int i = 0; i < 7; ++i) {
    bus.publish(event(std::to_string(i)));
    EXPECT_EQ(next_text(*fast), std::to_string(i));
  }
  // Seven events went through four slots, so 0, 1 and 2 are gone and 3 to 6 remain. The loss
  // report takes a poll of its own and uses up none of the four.
  EXPECT_EQ(next_text(*slow), "<lost 3>");
  for (int i = 3; i < 7; ++i) EXPECT_EQ(next_text(*slow), std::to_string(i));
  EXPECT_EQ(next_text(*slow), "<empty>");
}

TEST(EventBroadcastTest, EventsAreReleasedOnceEveryReceiverIsPastThem) {
  EventBroadcast bus(8);
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  bus.publish(event("x"));
  bus.publish(event("y"));
  next_text(*a);
  next_text(*a);
  EXPECT_EQ(bus.held(), 2u);  // b has read neither
  next_text(*b);
  // Both receivers are past "x" now; "y" is held for b alone.
  EXPECT_EQ(bus.held(), 1u);
  b.reset();  // a receiver that goes counts as having read what it left
  EXPECT_EQ(bus.held(), 0u);
  EXPECT_EQ(bus.receivers(), 1u);
}

TEST(EventBroadcastTest, OnlyWantedKindsArePublished) {
  EventBroadcast bus(4);
  EXPECT_FALSE(bus.wants(1));
  auto r = bus.subscribe();
  EXPECT_TRUE(bus.wants(4));  // a subscription not yet made wants everything
  r->set_mask(2);
  EXPECT_FALSE(bus.wants(1));
  EXPECT_TRUE(bus.wants(2));
  // Once the last receiver is gone its mask no longer counts, and no kind is wanted.
  r.reset();
  EXPECT_FALSE(bus.wants(2));
}

TEST(EventBroadcastTest, APublishWakesAWaitingReceiver) {
  asio::io_context io;
  asio::steady_timer wake(io);
  EventBroadcast bus(2);
  auto r = bus.subscribe();
  // A deadline at max does not pass, so the wait can end just by cancellation, which the handler
  // sees as operation_aborted. Without a wake-up from publish, io.run() would not return.
  wake.expires_at(asio::steady_timer::time_point::max());
  bool woke = false;
  wake.async_wait([&](std::error_code ec) { woke = ec == asio::error::operation_aborted; });
  r->notify(wake);
  bus.publish(event("e"));
  io.run();
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace mervane
