#include "core/runtime/stop_deadline.hpp"

#include "core/stop_timing.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace mervane {
namespace {

struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<StopDeadline::Clock::time_point> deadline;
  bool finishing = false;
};

// Never destroyed: the watchdog may outlive every static of the process.
State& state() {
  static State* s = new State;
  return *s;
}

void watch(SharedLogHandle log, std::string prefix) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  while (!s.finishing && StopDeadline::Clock::now() < *s.deadline + kExitLeeway)
    s.changed.wait_until(lock, *s.deadline + kExitLeeway);
  if (s.finishing) return;
  lock.unlock();
  if (log) {
    emit_log(*log, LogLevel::Warn, prefix + "Still busy at the end of the stop's worker_timeout: exiting now");
    (void)log->sender.flush(std::chrono::milliseconds(100));
  }
  std::_Exit(kForcedExitStatus);
}

}  // namespace

void StopDeadline::begin(std::uint64_t worker_timeout, SharedLogHandle log, std::string prefix) {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (s.deadline) return;
    s.deadline = Clock::now() + clamped_worker_timeout(worker_timeout);
  }
  try {
    std::thread(watch, std::move(log), std::move(prefix)).detach();
  } catch (const std::system_error&) {
    // No thread for the watchdog: the master's kill stays the bound.
  }
}

void StopDeadline::hurry() {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (!s.deadline) return;
    s.deadline = std::min(*s.deadline, Clock::now());
  }
  s.changed.notify_all();
}

void StopDeadline::finishing() {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    s.finishing = true;
  }
  s.changed.notify_all();
}

std::optional<StopDeadline::Clock::time_point> StopDeadline::get() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.deadline;
}

double StopDeadline::seconds_left(double otherwise) {
  const auto deadline = get();
  if (!deadline) return otherwise;
  const auto left = std::chrono::duration<double>(*deadline - Clock::now()).count();
  return left > 0 ? left : 0;
}

}  // namespace mervane
