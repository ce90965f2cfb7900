#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace mervane {

// Which runtime thread a new connection goes to. A connection stays on the thread it is given, and
// a thread that serves few connections sleeps and wakes for nearly every request; one that serves
// many finds work waiting each time it looks. Where a worker has no more than a CPU's share
// (as many workers as CPUs or more), the CPU is what limits it and those wake-ups only take from
// it: connections then fill the first thread, and the next takes new ones only while the ones
// before it are saturated (the share of the last interval each spent on the CPU). With CPUs to
// spare, connections go to the threads in turn, so that the batches of several threads overlap.
// When every thread is busy, the least busy one takes it.
class ThreadPlacement {
 public:
  // A thread at or above this share of one CPU takes no new connection while another is below.
  static constexpr double kBusy = 0.85;
  // How often the threads' CPU clocks are read (only when a connection comes).
  static constexpr std::chrono::milliseconds kInterval{20};

  // Reads a thread's CPU clock in nanoseconds; false when it cannot be read.
  using ClockReader = bool (*)(clockid_t clock, std::uint64_t& ns) noexcept;
  static bool read_thread_clock(clockid_t clock, std::uint64_t& ns) noexcept;

  // `read` is replaced only by tests, which cannot count on a loaded machine giving a spinning
  // thread a whole CPU.
  ThreadPlacement(std::size_t threads, std::size_t spread, ClockReader read = read_thread_clock);

  // How many threads a worker spreads connections over: all of them with more CPUs than workers,
  // else one.
  static std::size_t spread_for(std::uint64_t cpus, std::uint64_t workers, std::size_t threads) noexcept;

  // Each runtime thread calls this once as it starts, with its index.
  void register_current_thread(std::size_t index) noexcept;

  // The thread for a new connection. Called by one thread at a time (the accept loop).
  std::size_t pick();

  // The choice alone, for a set of busy shares: in turn among the first `spread` from `turn`
  // on, skipping busy ones; else the first other below kBusy; else the least busy.
  static std::size_t choose(std::span<const double> busy, std::size_t spread, std::size_t turn) noexcept;

 private:
  struct Slot {
    std::atomic<bool> known{false};
    clockid_t clock{};
    std::uint64_t last_cpu_ns = 0;
  };
  std::size_t count_;
  std::size_t spread_;
  ClockReader read_;
  std::unique_ptr<Slot[]> slots_;
  std::unique_ptr<double[]> busy_;  // each thread's share of a CPU at the last reading
  std::chrono::steady_clock::time_point sampled_{};
  std::size_t turn_ = 0;
};

}  // namespace mervane
