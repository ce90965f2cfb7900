// Running an async worker on one CPU of its own.
//
// An async worker's runtime thread and its event-loop thread hand every request to each other.
// Where the worker has no more than one CPU's share of the machine (as many workers as the CPUs
// the process may run on, or more), the two otherwise run wherever the scheduler finds room: one
// on each of two CPUs, each waking the other across them and passing every request between their
// caches, while the other workers' threads do the same on the same CPUs. Bound to one CPU, the
// two take turns with the request still in its cache, and a read's whole batch of requests is
// handed over before the other thread runs (two workers on two CPUs served about a quarter more
// HTTP/2 requests per second this way, at a quarter less CPU per request).
//
// The binding is for a CPU the worker gets: when other processes crowd it (the worker's threads
// had work waiting for over a quarter of an interval yet ran for under three quarters of it), the
// worker gives it up for good and runs wherever it may again.
//
// Thread-safety: bind, check and release are called from one thread at a time.
#pragma once

#include <sched.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace mervane {

class CpuBinding {
 public:
  // How often a bound worker looks at what its threads got of their CPU.
  static constexpr std::chrono::seconds kCheckInterval{1};

  // The CPU for worker `id` of `workers`, among the CPUs the process may use (in increasing
  // order): the id-th one, counting round again past the last; none when there are more CPUs
  // than workers (the scheduler then has room to spread them) or no CPU is known.
  static std::optional<int> cpu_for(std::span<const int> allowed, std::uint64_t workers, std::uint64_t id) noexcept;

  // What a worker's threads got of the CPU: the sums over its threads of the time they ran and the
  // time they waited, runnable, for a CPU (nanoseconds, from the start of each thread).
  struct Usage {
    std::uint64_t run_ns = 0;
    std::uint64_t wait_ns = 0;
  };
  // True when, between two readings `interval` apart, the threads had work waiting for over a
  // quarter of the interval while running for under three quarters of it: something else runs
  // on their CPU. Its own threads taking turns do not count: together they still run nearly all
  // the time.
  static bool crowded(Usage before, Usage after, std::chrono::nanoseconds interval) noexcept;
  // The current process's Usage, from /proc/self/task/*/schedstat; none when it cannot be read.
  static std::optional<Usage> read_usage();

  // Binds the calling thread, and so every thread it starts from now on, to the CPU cpu_for
  // gives for the CPUs this thread may use. True when bound.
  bool bind(std::uint64_t workers, std::uint64_t id);
  bool bound() const noexcept { return cpu_.has_value(); }
  int cpu() const noexcept { return cpu_.value_or(-1); }

  // For a bound worker, every kCheckInterval: reads its Usage and, when its CPU was crowded since
  // the last call, releases it. True when this call released the CPU.
  bool check();
  // Gives every thread of the process still bound to the CPU the CPUs it had before (threads that
  // changed their own binding since are left as they are). Nothing when not bound.
  void release();

 private:
  cpu_set_t before_{};
  std::optional<int> cpu_;
  std::optional<Usage> last_;
  std::chrono::steady_clock::time_point last_at_{};
};

// The CPUs in `set`, in increasing order.
std::vector<int> cpus_in(const cpu_set_t& set);

}  // namespace mervane
