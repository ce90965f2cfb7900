/*
 * Picks the thread for a new connection from the CPU time each thread used lately. Threads publish
 * their CPU clock through register_current_thread; pick, run by the accepting thread, turns clock
 * differences into busy shares and passes them to choose. Shares are refreshed only once kInterval
 * has passed, so connections arriving closer together are placed on the same readings.
 */
#include "core/runtime/thread_placement.hpp"

#include <pthread.h>

#include <algorithm>

namespace mervane {

bool ThreadPlacement::read_thread_clock(clockid_t clock, std::uint64_t& ns) noexcept {
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return false;
  ns = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
  return true;
}

ThreadPlacement::ThreadPlacement(std::size_t threads, std::size_t spread, ClockReader read)
    : count_(threads == 0 ? 1 : threads),
      spread_(std::clamp<std::size_t>(spread, 1, count_)),
      read_(read),
      slots_(std::make_unique<Slot[]>(count_)),
      busy_(std::make_unique<double[]>(count_)) {}

void ThreadPlacement::register_current_thread(std::size_t index) noexcept {
  if (index >= count_) return;
  Slot& s = slots_[index];
  if (::pthread_getcpuclockid(::pthread_self(), &s.clock) != 0) return;
  std::uint64_t now = 0;
  if (!read_(s.clock, now)) return;
  // The baseline and clock must be written before the release store: pick reads them only after
  // its acquire load sees `known`.
  s.last_cpu_ns = now;
  s.known.store(true, std::memory_order_release);
}

std::size_t ThreadPlacement::spread_for(std::uint64_t cpus, std::uint64_t workers, std::size_t threads) noexcept {
  if (threads == 0) return 1;
  // Equality counts as no spare CPU: 4 CPUs with 4 workers give 1, 8 CPUs with 4 workers give all
  // `threads`.
  return cpus > (workers == 0 ? 1 : workers) ? threads : 1;
}

std::size_t ThreadPlacement::choose(std::span<const double> busy, std::size_t spread, std::size_t turn) noexcept {
  if (busy.empty()) return 0;
  spread = std::clamp<std::size_t>(spread, 1, busy.size());
  for (std::size_t k = 0; k < spread; ++k) {
    // With shares {0.9, 0.2, 0.5}, spread 2 and turn 0, thread 0 is skipped and 1 returned.
    const std::size_t i = (turn + k) % spread;
    if (busy[i] < kBusy) return i;
  }
  std::size_t least = 0;
  for (std::size_t i = 0; i < busy.size(); ++i) {
    if (i >= spread && busy[i] < kBusy) return i;
    // Strict comparison: on a tie the lowest index wins.
    if (busy[i] < busy[least]) least = i;
  }
  return least;
}

std::size_t ThreadPlacement::pick() {
  if (count_ == 1) return 0;
  const auto now = std::chrono::steady_clock::now();
  const auto wall = now - sampled_;
  if (wall >= kInterval) {
    const double wall_ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count());
    bool any = false;
    for (std::size_t i = 0; i < count_; ++i) {
      Slot& s = slots_[i];
      std::uint64_t cpu = 0;
      if (!s.known.load(std::memory_order_acquire) || !read_(s.clock, cpu)) {
        busy_[i] = 1.0;  // not started (or gone): only when nothing else can take it
        continue;
      }
      any = true;
      // The first reading after a long pause covers the pause too: an idle thread reads idle.
      busy_[i] = sampled_ == std::chrono::steady_clock::time_point{} ? 0.0
                                                                     : static_cast<double>(cpu - s.last_cpu_ns) / wall_ns;
      s.last_cpu_ns = cpu;
    }
    sampled_ = now;
    if (!any) return turn_++ % count_;
  }
  const std::size_t i = choose(std::span<const double>(busy_.get(), count_), spread_, turn_);
  // May equal spread_; choose wraps it. A thread beyond the spread leaves the turn alone.
  if (i < spread_) turn_ = i + 1;
  return i;
}

}  // namespace mervane
