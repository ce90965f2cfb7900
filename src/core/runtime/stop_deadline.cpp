#include "core/runtime/stop_deadline.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "core/runtime/exit_flush.hpp"
#include "core/runtime/master_link.hpp"
#include "core/runtime/requests_in_flight.hpp"
#include "core/stop_timing.hpp"

namespace mervane {
namespace {

// Requests named one by one at the cut; the rest are counted.
constexpr std::size_t kCutRequestsNamed = 10;

struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<StopDeadline::Clock::time_point> deadline;
  bool finishing = false;
  // What begin() was given, for the lines logged at the deadline.
  SharedLogHandle log;
  std::string prefix;
  std::uint64_t cut = 0;  // requests cut so far
};

// Never destroyed: the watchdog may outlive every static of the process.
State& state() {
  static State* s = new State;
  return *s;
}

std::string plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

void watch() {
  State& s = state();
  std::unique_lock lock(s.mutex);
  while (!s.finishing && StopDeadline::Clock::now() < *s.deadline + kExitLeeway)
    s.changed.wait_until(lock, *s.deadline + kExitLeeway);
  if (s.finishing) return;
  lock.unlock();
  StopDeadline::exit_forced("Still busy at the end of the stop's worker_timeout: exiting now");
}

}  // namespace

void StopDeadline::begin(std::uint64_t worker_timeout, SharedLogHandle log, std::string prefix) {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (s.deadline) return;
    s.deadline = Clock::now() + clamped_worker_timeout(worker_timeout);
    s.log = std::move(log);
    s.prefix = std::move(prefix);
  }
  try {
    std::thread(watch).detach();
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

std::uint64_t StopDeadline::cut_requests_in_flight() {
  std::vector<CutRequest> named;
  const std::uint64_t cut = take_requests_in_flight(named, kCutRequestsNamed);
  if (cut == 0) return 0;
  State& s = state();
  SharedLogHandle log;
  std::string prefix;
  {
    std::lock_guard lock(s.mutex);
    s.cut += cut;
    log = s.log;
    prefix = s.prefix;
  }
  for (const CutRequest& r : named) {
    char ran[32];
    std::snprintf(ran, sizeof ran, "%.1f", std::chrono::duration<double>(r.ran).count());
    emit_log(log, LogLevel::Warn, [&] {
      return prefix + "Request cut at the end of the stop's worker_timeout: " + r.method + " " + r.path + " (ran " +
             ran + " s)";
    });
  }
  if (cut > named.size()) {
    emit_log(log, LogLevel::Warn, [&] {
      return prefix + plural(cut - named.size(), "more request", "more requests") +
             " cut at the end of the stop's worker_timeout";
    });
  }
  return cut;
}

void StopDeadline::exit_forced(std::string_view last_line) {
  static std::atomic<bool> exiting{false};
  if (exiting.exchange(true)) {
    for (;;) ::pause();  // the first caller ends the process
  }
  (void)cut_requests_in_flight();
  State& s = state();
  SharedLogHandle log;
  std::string prefix;
  std::uint64_t cut = 0;
  {
    std::lock_guard lock(s.mutex);
    log = s.log;
    prefix = s.prefix;
    cut = s.cut;
  }
  // Before the flush, which may take what is left before the master's kill: the master's stop
  // summary counts the cut only if it hears of it.
  if (cut > 0) (void)notify_master(WorkerNotice::Kind::Cut, {}, cut);
  emit_log(log, LogLevel::Warn, [&] { return prefix + std::string(last_line); });
  (void)flush_log_before_exit(log);
  std::_Exit(kForcedExitStatus);
}

}  // namespace mervane
