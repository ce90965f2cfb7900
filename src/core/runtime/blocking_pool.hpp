// The async worker's threads for blocking work (opening and reading files), so that a slow disk
// stalls the one request that waits for it instead of every connection of a runtime thread.
//
// Threads start on demand, at most `max_threads` at once, each named like the runtime's other
// threads; a thread that finds no work for `idle` ends, so an idle worker keeps none. Work that
// finds every thread busy waits in first-in first-out order.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace mervane {

class BlockingPool {
 public:
  BlockingPool(std::size_t max_threads, std::string thread_name,
               std::chrono::milliseconds idle = std::chrono::seconds(10));
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Same as shutdown().
  ~BlockingPool();

  // Takes `job` (moved from) and queues it to run on a pool thread. False, with `job` left as it
  // was, when the pool is shut down, or when no thread is running and none can be started.
  bool submit(std::move_only_function<void()>& job);

  // Refuses further work, drops the queued jobs (destroying them here) and waits, at most `wait`,
  // for the running ones to finish; false when one is still running then. The async worker calls
  // it after its runtime stopped and before the runtime is destroyed, so a job that completes late
  // only posts into a stopped runtime (and when one never completes, the runtime is not destroyed).
  bool shutdown(std::chrono::milliseconds wait = std::chrono::milliseconds::max());

  // Threads running now (busy or idle).
  std::size_t threads() const;

 private:
  // Shared with the threads, which are detached: the last of them may still be leaving when the
  // pool is gone.
  struct State {
    std::size_t max_threads;
    std::string name;
    std::chrono::milliseconds idle;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable ended;
    std::deque<std::move_only_function<void()>> queue;
    std::size_t threads = 0;
    std::size_t idle_threads = 0;
    bool stopping = false;
  };
  static void run(std::shared_ptr<State> s);

  std::shared_ptr<State> s_;
};

// Runs `fn` on `pool` and resumes the awaiting coroutine on its own executor with fn's result;
// runs it in place when `pool` is null (no pool: a sync worker or a test runtime) or refuses it.
// `fn` must not throw. The runtime counts the job as outstanding work while it runs.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool* pool, F fn) {
  using R = std::invoke_result_t<F&>;
  if (!pool) co_return fn();
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [pool](auto handler, F fn) {
        auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        std::move_only_function<void()> job = [fn = std::move(fn), ex, handler = std::move(handler)]() mutable {
          asio::post(ex, [handler = std::move(handler), result = fn()]() mutable { std::move(handler)(std::move(result)); });
        };
        if (!pool->submit(job)) job();
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace mervane
