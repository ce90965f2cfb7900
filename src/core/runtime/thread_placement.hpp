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
// many finds work waiting each time it looks. So connections fill the first thread, and the next
// thread takes new ones only while the threads before it are busy (the fraction of the last
// interval each spent on the CPU). When every thread is busy, the least busy one takes it.
class ThreadPlacement {
 public:
  // A thread at or above this share of one CPU takes no new connection while another is below.
  static constexpr double kBusy = 0.85;
  // How often the threads' CPU clocks are read (only when a connection comes).
  static constexpr std::chrono::milliseconds kInterval{20};

  explicit ThreadPlacement(std::size_t threads);

  // Each runtime thread calls this once as it starts, with its index.
  void register_current_thread(std::size_t index) noexcept;

  // The thread for a new connection. Called by one thread at a time (the accept loop).
  std::size_t pick();

  // The choice alone, for a set of busy shares: the first below kBusy, else the least busy.
  static std::size_t choose(std::span<const double> busy) noexcept;

  std::size_t size() const noexcept { return count_; }

 private:
  struct Slot {
    std::atomic<bool> known{false};
    clockid_t clock{};
    std::uint64_t last_cpu_ns = 0;
    double busy = 0;
  };
  std::size_t count_;
  std::unique_ptr<Slot[]> slots_;
  std::unique_ptr<double[]> shares_;
  std::chrono::steady_clock::time_point sampled_{};
  std::size_t next_ = 0;  // round robin while no clock can be read
};

}  // namespace mervane
