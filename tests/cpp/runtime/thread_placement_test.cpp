#include "core/runtime/thread_placement.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace mervane {
namespace {

TEST(ThreadPlacement, SpreadsOverItsShareThenFillsBeyondOnlyWhenBusy) {
  struct Case {
    std::vector<double> busy;
    std::size_t spread, turn, expected;
  };
  const Case cases[] = {
      {{0.0, 0.0, 0.0, 0.0}, 1, 0, 0},      // one CPU's share: everything to the first
      {{0.0, 0.0, 0.0, 0.0}, 1, 5, 0},
      {{0.60, 0.0, 0.0, 0.0}, 1, 0, 0},     // sharing its CPU, not saturated: still the first
      {{0.95, 0.10, 0.0, 0.0}, 1, 0, 1},    // saturated: the next one
      {{0.95, 0.90, 0.20, 0.0}, 1, 0, 2},
      {{0.95, 0.90, 0.99, 0.86}, 1, 0, 3},  // all busy: the least busy
      {{0.99, 0.90, 0.99, 0.97}, 1, 0, 1},
      {{0.0, 0.0, 0.0, 0.0}, 3, 0, 0},      // in turn over the first three
      {{0.0, 0.0, 0.0, 0.0}, 3, 2, 2},
      {{0.0, 0.0, 0.0, 0.0}, 3, 3, 0},
      {{0.0, 0.95, 0.0, 0.0}, 3, 1, 2},     // a busy one is skipped
      {{0.9, 0.95, 0.9, 0.0}, 3, 1, 3},     // all three busy: beyond them
      {{1.0}, 1, 0, 0},
      {{0.0, 0.0}, 9, 1, 1},                // a spread beyond the threads is all of them
  };
  for (const Case& c : cases)
    EXPECT_EQ(ThreadPlacement::choose(c.busy, c.spread, c.turn), c.expected) << c.spread << " " << c.turn;
}

TEST(ThreadPlacement, SpreadsOnlyWithCpusToSpare) {
  struct Case {
    std::uint64_t cpus, workers;
    std::size_t threads, expected;
  };
  const Case cases[] = {
      {2, 2, 4, 1}, {8, 8, 4, 1}, {1, 1, 4, 1}, {4, 8, 4, 1}, {4, 1, 4, 4},
      {8, 2, 4, 4}, {3, 2, 2, 2}, {4, 0, 4, 4}, {16, 1, 1, 1}, {2, 1, 4, 4},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ThreadPlacement::spread_for(c.cpus, c.workers, c.threads), c.expected) << c.cpus << "/" << c.workers;
}

// A thread that spins is seen as busy once its clock has been read over an interval, and new
// connections then go to the idle one.
TEST(ThreadPlacement, ReadsTheThreadsClocks) {
  ThreadPlacement placement(2, 1);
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
  ThreadPlacement one(1, 1);
  EXPECT_EQ(one.pick(), 0u);
  // No thread has started: round robin rather than piling on one.
  ThreadPlacement none(3, 1);
  EXPECT_EQ(none.pick(), 0u);
  std::this_thread::sleep_for(ThreadPlacement::kInterval + std::chrono::milliseconds(5));
  EXPECT_EQ(none.pick(), 1u);
}

}  // namespace
}  // namespace mervane
