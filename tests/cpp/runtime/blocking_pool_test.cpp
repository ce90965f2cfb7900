/*
 * Runs BlockingPool on real threads to check its thread limit, idle threads ending, shutdown, and
 * awaiting a job from a coroutine. Latches hold jobs inside the pool while the test thread looks
 * at its counters, and eventually() polls for states that no latch announces. Jobs capture the
 * test's locals by reference, and those locals are destroyed before the pool, so a job must be
 * done with them by the time its test returns.
 */
#include "core/runtime/blocking_pool.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <latch>
#include <string>
#include <thread>

#include "core/runtime/thread_name.hpp"

namespace mervane {
namespace {

using namespace std::chrono_literals;

// Threads of this process whose name is `name`.
int threads_named(const std::string& name) {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  // -1 can't equal an expected count, so an unreadable directory fails the test instead of passing
  // for "no threads".
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // A thread may end between readdir and this open; the read then leaves `got` empty, which
    // matches no pool name. Linux keeps only 15 characters of a thread name, so the names used
    // here must stay within that.
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string got;
    std::getline(comm, got);
    if (got == name) ++n;
  }
  ::closedir(d);
  return n;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Gives the job a name, since pool.submit is handed an lvalue, so that tests can write a lambda in
// the call.
bool submit(BlockingPool& pool, std::move_only_function<void()> job) { return pool.submit(job); }

TEST(BlockingPool, RunsAtMostItsThreadCountAtOnceAllNamedAndEveryJobRuns) {
  BlockingPool pool(3, "bp-bound-test");
  std::latch release(1);
  std::atomic<int> running{0}, most{0}, done{0};
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(submit(pool, [&] {
      const int now = ++running;
      // Raises `most` to `now` without losing a higher value. With now = 2 and seen = 1, if
      // another job stores 3 first, the exchange fails, reloads seen as 3 and the loop ends.
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      release.wait();
      --running;
      ++done;
    }));
  // Three jobs now block on the latch, so the other seven can only be waiting.
  ASSERT_TRUE(eventually([&] { return running.load() == 3; }));
  EXPECT_EQ(pool.threads(), 3u);
  EXPECT_EQ(threads_named("bp-bound-test"), 3);
  release.count_down();
  ASSERT_TRUE(eventually([&] { return done.load() == 10; }));
  EXPECT_EQ(most.load(), 3);
}

TEST(BlockingPool, IdleThreadsEndAndNewWorkStartsOneAgain) {
  BlockingPool pool(4, "bp-idle-test", 50ms);
  std::promise<std::string> name;
  ASSERT_TRUE(submit(pool, [&] { name.set_value(current_thread_name()); }));
  EXPECT_EQ(name.get_future().get(), "bp-idle-test");
  // With no thread left, the next job can only run if submit starts a new one.
  ASSERT_TRUE(eventually([&] { return pool.threads() == 0; }));
  std::promise<void> ran;
  ASSERT_TRUE(submit(pool, [&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

TEST(BlockingPool, ShutdownDropsQueuedWorkWaitsForRunningAndRefusesMore) {
  BlockingPool pool(1, "bp-stop-test");
  std::latch started(1), release(1);
  std::atomic<bool> first_done{false}, queued_ran{false};
  auto token = std::make_shared<int>(0);
  ASSERT_TRUE(submit(pool, [&] {
    started.count_down();
    release.wait();
    first_done = true;
  }));
  // The only thread is held by the first job, so this one stays queued; its copy of `token` raises
  // the use count to 2.
  ASSERT_TRUE(submit(pool, [&, token] { queued_ran = true; }));
  started.wait();
  // shutdown() blocks until the first job ends, and this thread has to release that job, so the
  // call needs a thread of its own.
  std::thread stopper([&] { pool.shutdown(); });
  // The queued job is destroyed (its captures released) without running.
  ASSERT_TRUE(eventually([&] { return token.use_count() == 1; }));
  release.count_down();
  stopper.join();
  EXPECT_TRUE(first_done);
  EXPECT_FALSE(queued_ran);
  EXPECT_EQ(pool.threads(), 0u);
  EXPECT_FALSE(submit(pool, [] {}));
}

TEST(BlockingPool, ShutdownWaitsAtMostItsBoundForAJobThatDoesNotEnd) {
  BlockingPool pool(1, "bp-hung-test");
  std::latch started(1), release(1);
  ASSERT_TRUE(submit(pool, [&] {
    started.count_down();
    release.wait();
  }));
  started.wait();
  // False means the job was still running after 20 ms; a later call can go on waiting for it.
  EXPECT_FALSE(pool.shutdown(20ms));
  release.count_down();
  EXPECT_TRUE(pool.shutdown(5s));
}

// The coroutine side: the work runs on a pool thread, the coroutine resumes on its runtime with
// the result; without a pool the work runs in place.
TEST(BlockingPool, RunBlockingResumesOnTheRuntimeWithTheResult) {
  BlockingPool pool(2, "bp-await-test");
  asio::io_context io(1);
  std::thread::id runtime_thread, work_thread, resumed_on, inline_thread;
  int got = 0, got_inline = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        runtime_thread = std::this_thread::get_id();
        got = co_await run_blocking(&pool, [&] {
          work_thread = std::this_thread::get_id();
          return 42;
        });
        resumed_on = std::this_thread::get_id();
        got_inline = co_await run_blocking(static_cast<BlockingPool*>(nullptr), [&] {
          inline_thread = std::this_thread::get_id();
          return 7;
        });
      },
      asio::detached);
  io.run();  // returns only once the coroutine is done: the pool's job counts as work
  EXPECT_EQ(got, 42);
  EXPECT_NE(work_thread, runtime_thread);
  EXPECT_EQ(resumed_on, runtime_thread);
  EXPECT_EQ(got_inline, 7);
  EXPECT_EQ(inline_thread, runtime_thread);
}

}  // namespace
}  // namespace mervane
