#include "core/runtime/thread_placement.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace mervane {
namespace {

TEST(ThreadPlacement, FillsTheFirstThreadThatIsNotBusy) {
  struct Case {
    std::vector<double> busy;
    std::size_t expected;
  };
  const Case cases[] = {
      {{0.0, 0.0, 0.0, 0.0}, 0},     // idle: everything to the first
      {{0.60, 0.0, 0.0, 0.0}, 0},    // sharing its CPU, not saturated: still the first
      {{0.95, 0.10, 0.0, 0.0}, 1},   // saturated: the next one
      {{0.95, 0.90, 0.20, 0.0}, 2},
      {{0.95, 0.90, 0.99, 0.86}, 3}, // all busy: the least busy
      {{0.99, 0.90, 0.99, 0.97}, 1},
      {{1.0}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ThreadPlacement::choose(c.busy), c.expected) << c.busy.front();
}

// A thread that spins is seen as busy once its clock has been read over an interval, and new
// connections then go to the idle one.
TEST(ThreadPlacement, ReadsTheThreadsClocks) {
  ThreadPlacement placement(2);
  std::atomic<bool> stop{false};
  std::atomic<bool> started{false};
  std::thread spinner([&] {
    placement.register_current_thread(0);
    started = true;
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  std::thread idle([&] {
    placement.register_current_thread(1);
    while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(placement.pick(), 0u);  // the first reading knows nothing of the past
  bool moved = false;
  for (int i = 0; i < 50 && !moved; ++i) {
    std::this_thread::sleep_for(ThreadPlacement::kInterval + std::chrono::milliseconds(20));
    moved = placement.pick() == 1;
  }
  stop = true;
  spinner.join();
  idle.join();
  EXPECT_TRUE(moved);
}

TEST(ThreadPlacement, OneThreadOrUnregisteredThreads) {
  ThreadPlacement one(1);
  EXPECT_EQ(one.pick(), 0u);
  // No thread has started: round robin rather than piling on one.
  ThreadPlacement none(3);
  EXPECT_EQ(none.pick(), 0u);
  std::this_thread::sleep_for(ThreadPlacement::kInterval + std::chrono::milliseconds(5));
  EXPECT_EQ(none.pick(), 1u);
}

}  // namespace
}  // namespace mervane
