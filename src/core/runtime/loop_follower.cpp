/*
 * Pins runtime threads to the CPU last published by the event-loop thread. enable() saves the
 * process's starting mask and switches the rest on; note_loop_cpu() then publishes a CPU number
 * that follow() reads on each runtime thread. Until then the other calls do nothing.
 */
#include "core/runtime/loop_follower.hpp"

#include <pthread.h>
#include <sched.h>

#include <atomic>

namespace mervane {
namespace {

std::atomic<bool> g_enabled{false};
std::atomic<int> g_loop_cpu{-1};
cpu_set_t g_started_mask;  // written once, before g_enabled is set

}  // namespace

void LoopFollower::enable(std::uint64_t workers) noexcept {
  if (g_enabled.load(std::memory_order_relaxed)) return;
  if (::sched_getaffinity(0, sizeof g_started_mask, &g_started_mask) != 0) return;
  const auto cpus = static_cast<std::uint64_t>(CPU_COUNT(&g_started_mask));
  // With 8 CPUs, 8 workers turn following on and 7 leave it off.
  if (cpus < 2 || workers < cpus) return;
  g_enabled.store(true, std::memory_order_release);
}

bool LoopFollower::enabled() noexcept { return g_enabled.load(std::memory_order_acquire); }

void LoopFollower::note_loop_cpu() noexcept {
  if (!g_enabled.load(std::memory_order_relaxed)) return;
  const int cpu = ::sched_getcpu();
  // Storing only a changed value spares the readers' cached copy.
  if (cpu >= 0 && g_loop_cpu.load(std::memory_order_relaxed) != cpu) g_loop_cpu.store(cpu, std::memory_order_relaxed);
}

void LoopFollower::follow() noexcept {
  if (!g_enabled.load(std::memory_order_relaxed)) return;
  thread_local int t_cpu = -1;
  thread_local std::chrono::steady_clock::time_point t_moved{};
  const int cpu = g_loop_cpu.load(std::memory_order_relaxed);
  if (cpu < 0 || cpu == t_cpu) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - t_moved < kMoveInterval) return;
  // Stamped before the attempt, so a refused move is also retried only after kMoveInterval.
  t_moved = now;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) == 0) t_cpu = cpu;
}

// A new thread inherits its creator's mask, here possibly a single CPU.
void LoopFollower::release_current_thread() noexcept {
  if (!enabled()) return;
  (void)::pthread_setaffinity_np(::pthread_self(), sizeof g_started_mask, &g_started_mask);
}

}  // namespace mervane
