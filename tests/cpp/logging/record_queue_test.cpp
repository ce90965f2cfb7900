// The hand-over between readers and the collector: bounded, ordered, no lost wake-ups.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <vector>

#include "core/logging/record_queue.hpp"

namespace mervane {
namespace {

LogEvent numbered(std::uint32_t n) { return LogEvent{LogEvent::WorkerStats{0, n, 0, 0, 0}}; }

// The consumer takes records out (try_pop) or reads each in place and drops it (front, pop).
class RecordQueueTest : public ::testing::TestWithParam<bool> {};

TEST_P(RecordQueueTest, FullQueueHoldsWritersBackWithoutLosingOrReordering) {
  const bool in_place = GetParam();
  asio::io_context io;
  RecordQueue queue(io.get_executor(), 4);
  std::vector<std::uint32_t> received;

  // Three writers of 50 records each race for 4 slots; one consumer takes them slowly.
  auto writer = [&](std::uint32_t base) -> asio::awaitable<void> {
    for (std::uint32_t i = 0; i < 50; ++i) {
      LogEvent e = numbered(base + i);
      while (!queue.try_push(e)) co_await queue.wait_for_space();
      EXPECT_LE(queue.size(), 4u);
    }
  };
  auto consumer = [&]() -> asio::awaitable<void> {
    LogEvent e;
    while (received.size() < 150) {
      if (in_place && queue.front()) {
        received.push_back(std::get<LogEvent::WorkerStats>(queue.front()->data).pid);
        queue.pop();
      } else if (!in_place && queue.try_pop(e)) {
        received.push_back(std::get<LogEvent::WorkerStats>(e.data).pid);
      } else {
        co_await queue.wait_for_record();
      }
    }
  };
  asio::co_spawn(io, consumer(), asio::detached);
  for (std::uint32_t w = 0; w < 3; ++w) asio::co_spawn(io, writer(w * 1000), asio::detached);
  // A lost wake-up would leave a task waiting for ever: bound the run instead of hanging.
  io.run_for(std::chrono::seconds(10));

  ASSERT_EQ(received.size(), 150u);
  for (std::uint32_t w = 0; w < 3; ++w) {
    std::vector<std::uint32_t> mine;
    for (auto n : received)
      if (n / 1000 == w) mine.push_back(n % 1000);
    std::vector<std::uint32_t> expected(50);
    for (std::uint32_t i = 0; i < 50; ++i) expected[i] = i;
    EXPECT_EQ(mine, expected) << "writer " << w;
  }
}

// The slots grow with the load while records wrap around the ring: they keep their order, and the
// queue still stops at its capacity.
TEST(RecordQueueSlots, GrowingKeepsTheOrderAndTheBound) {
  asio::io_context io;
  RecordQueue queue(io.get_executor(), 150);
  std::uint32_t next_in = 0;
  std::uint32_t next_out = 0;
  auto push = [&](std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) {
      LogEvent* slot = queue.back_slot();
      ASSERT_NE(slot, nullptr);
      *slot = numbered(next_in++);
      queue.push();
    }
  };
  auto pop = [&](std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) {
      ASSERT_NE(queue.front(), nullptr);
      EXPECT_EQ(std::get<LogEvent::WorkerStats>(queue.front()->data).pid, next_out++);
      queue.pop();
    }
  };
  push(50);
  pop(30);
  push(100);  // wraps, then grows with the front in the middle of the ring
  pop(20);
  push(50);   // to the capacity
  EXPECT_EQ(queue.size(), 150u);
  EXPECT_EQ(queue.back_slot(), nullptr);
  LogEvent refused = numbered(999);
  EXPECT_FALSE(queue.try_push(refused));
  pop(150);
  EXPECT_EQ(queue.front(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Consumers, RecordQueueTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "FrontPop" : "TryPop"; });

}  // namespace
}  // namespace mervane
