#include "core/asgi/entry_wait.hpp"

#include <gtest/gtest.h>

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace mervane::asgi {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

asio::awaitable<void> wait_on(WaitList& list, EntryWait& wait, Clock::time_point deadline) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](WaitResume resume) { list.arm(wait, std::move(resume), deadline); }, asio::use_awaitable);
}

// Waits armed out of deadline order end in deadline order; one woken from another thread ends at
// once, and once none is left the context has no work (a far deadline's timer does not hold it).
TEST(WaitList, DeadlinesEndWaitsInOrderAndWakeUpsEndThemAtOnce) {
  asio::io_context io;
  WaitList& list = WaitList::of(io.get_executor());
  EntryWait waits[4];
  std::vector<int> ended;
  std::promise<void> near_ones_ended;
  const auto start = Clock::now();
  // Far enough apart that arming all four comes first even on a loaded machine.
  const Clock::duration after[4] = {600ms, 150ms, 350ms, 10min};
  for (int i = 0; i < 4; ++i)
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      co_await wait_on(list, waits[i], start + after[i]);
      ended.push_back(i);
      if (ended.size() == 3) near_ones_ended.set_value();
    }, asio::detached);
  io.poll();
  EXPECT_EQ(list.armed(), 4u);
  std::atomic<bool> woken{false};
  std::thread waker([&, near = near_ones_ended.get_future()] {
    // Woken only once the three with near deadlines have ended (or, if they never do, after a
    // bound: the order checked below then fails instead of the test hanging).
    near.wait_for(10s);
    waits[3].wake();
    woken = true;
  });
  io.run();
  waker.join();
  EXPECT_TRUE(woken);
  EXPECT_EQ(ended, (std::vector<int>{1, 2, 0, 3}));
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(list.armed(), 0u);
  waits[3].wake();  // a wait that is not armed: nothing
}

// A context that goes away with waits armed ends their coroutines without resuming them.
TEST(WaitList, AContextThatGoesAwayEndsItsWaitsUnresumed) {
  bool resumed = false;
  bool ended = false;
  // Both outlive the context: one still armed when it goes, one armed and ended before.
  EntryWait outer;
  EntryWait ended_before;
  int resumed_before = 0;
  {
    asio::io_context io;
    WaitList& list = WaitList::of(io.get_executor());
    struct Flag {
      bool& f;
      ~Flag() { f = true; }
    };
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      Flag f{ended};
      EntryWait inner;
      co_await wait_on(list, inner, Clock::time_point::max());
      resumed = true;
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await wait_on(list, outer, Clock::now() + 10min);
      resumed = true;
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await wait_on(list, ended_before, Clock::now() + 1ms);
      ++resumed_before;
    }, asio::detached);
    const auto give_up = Clock::now() + 10s;
    while (resumed_before == 0 && Clock::now() < give_up) io.run_for(5ms);
    EXPECT_EQ(resumed_before, 1);
    EXPECT_EQ(list.armed(), 2u);
  }
  EXPECT_TRUE(ended);
  EXPECT_FALSE(resumed);
  ended_before.wake();  // refers to no list: nothing
}

}  // namespace
}  // namespace mervane::asgi
