#include "core/runtime/blocking_pool.hpp"

#include "core/runtime/loop_follower.hpp"

#include <algorithm>
#include <system_error>

#include "core/runtime/thread_name.hpp"

namespace mervane {

BlockingPool::BlockingPool(std::size_t max_threads, std::string thread_name, std::chrono::milliseconds idle)
    : s_(std::make_shared<State>()) {
  s_->max_threads = std::max<std::size_t>(1, max_threads);
  s_->name = std::move(thread_name);
  s_->idle = idle;
}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(std::move_only_function<void()>& job) {
  State& s = *s_;
  std::unique_lock lk(s.mutex);
  if (s.stopping) return false;
  // A thread is started only when no idle one is left for this job: otherwise it waits for the
  // first one free.
  const bool start = s.idle_threads <= s.queue.size() && s.threads < s.max_threads;
  if (start) {
    try {
      std::thread(run, s_).detach();
      ++s.threads;
    } catch (const std::system_error&) {
      // No new thread now: a running one takes the job, or the caller runs it in place.
      if (s.threads == 0) return false;
    }
  }
  s.queue.push_back(std::move(job));
  s.wake.notify_one();
  return true;
}

void BlockingPool::run(std::shared_ptr<State> state) {
  // Started by a runtime thread, which may keep to one CPU: file reads run anywhere.
  LoopFollower::release_current_thread();
  State& s = *state;
  set_current_thread_name(s.name);
  std::unique_lock lk(s.mutex);
  for (;;) {
    if (s.queue.empty() && !s.stopping) {
      ++s.idle_threads;
      const bool woke = s.wake.wait_for(lk, s.idle, [&s] { return !s.queue.empty() || s.stopping; });
      --s.idle_threads;
      if (!woke) break;  // idle for too long
    }
    if (s.queue.empty()) break;  // stopping
    auto job = std::move(s.queue.front());
    s.queue.pop_front();
    lk.unlock();
    job();
    job = nullptr;  // what it holds is released before shutdown() may see this thread gone
    lk.lock();
  }
  --s.threads;
  s.ended.notify_all();
}

bool BlockingPool::shutdown(std::chrono::milliseconds wait) {
  State& s = *s_;
  std::deque<std::move_only_function<void()>> dropped;
  std::unique_lock lk(s.mutex);
  s.stopping = true;
  dropped.swap(s.queue);
  s.wake.notify_all();
  lk.unlock();
  dropped.clear();  // outside the lock: a job's captures may take time to release
  lk.lock();
  const auto done = [&s] { return s.threads == 0; };
  if (wait == std::chrono::milliseconds::max()) {
    s.ended.wait(lk, done);
    return true;
  }
  return s.ended.wait_for(lk, wait, done);
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lk(s_->mutex);
  return s_->threads;
}

}  // namespace mervane
