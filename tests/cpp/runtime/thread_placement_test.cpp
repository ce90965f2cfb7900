#include "core/runtime/thread_placement.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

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

// The threads' own CPU clocks are what is read: a thread whose clock advances as fast as the wall
// clock is seen as busy once an interval has passed, and new connections then go to the idle one.
// The clocks are stood in for (the one of the thread named "busy" runs with the wall clock, the
// other stands still), since a loaded machine need not give a spinning thread a whole CPU.
std::atomic<clockid_t> g_busy_clock{};

bool fake_clock(clockid_t clock, std::uint64_t& ns) noexcept {
  ns = clock == g_busy_clock.load()
           ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::steady_clock::now().time_since_epoch())
                                            .count())
           : 0;
  return true;
}

TEST(ThreadPlacement, ReadsTheThreadsClocks) {
  ThreadPlacement placement(2, 1, fake_clock);
  std::atomic<bool> stop{false};
  std::atomic<int> registered{0};
  auto serve = [&](std::size_t index) {
    if (index == 0) {
      clockid_t own{};
      ASSERT_EQ(::pthread_getcpuclockid(::pthread_self(), &own), 0);
      g_busy_clock = own;
    }
    placement.register_current_thread(index);
    registered.fetch_add(1);
    stop.wait(false);
  };
  std::thread busy(serve, 0), idle(serve, 1);
  while (registered.load() < 2) std::this_thread::yield();
  EXPECT_EQ(placement.pick(), 0u);  // the first reading knows nothing of the past
  bool moved = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!moved && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(ThreadPlacement::kInterval);
    moved = placement.pick() == 1;
  }
  stop = true;
  stop.notify_all();
  busy.join();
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
