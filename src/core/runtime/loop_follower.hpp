// An async worker's runtime threads keep to the CPU its event-loop thread is running on.
//
// Every request crosses between a runtime thread (its I/O) and the event-loop thread (its
// application code) twice. Where a worker has no more than a CPU's share of the machine (as many
// workers as CPUs, the default), the kernel would often run the two on different CPUs, and each
// hand-over then wakes the other CPU and moves the request's data between caches: HTTP/2 served
// about a fifth fewer requests so. The runtime threads run no application code, so they are the
// ones that move: each keeps to the CPU where the loop thread was last seen, checked as it takes a
// batch of completions and moved at most every kMoveInterval. The loop thread, and every thread
// the application starts, keeps the affinity mask the worker was started with: the kernel places
// them as it would, and the runtime threads follow.
//
// Thread-safe. One follower per process (a worker runs one event loop).
#pragma once

#include <chrono>
#include <cstdint>

namespace mervane {

class LoopFollower {
 public:
  static constexpr std::chrono::milliseconds kMoveInterval{10};

  // The worker has no more than a CPU's share: from now on its runtime threads follow the loop
  // thread. Nothing when the affinity mask holds one CPU, or more CPUs than `workers`.
  static void enable(std::uint64_t workers) noexcept;
  static bool enabled() noexcept;
  // On the event-loop thread, as it takes a batch of requests: where it runs now.
  static void note_loop_cpu() noexcept;
  // On a runtime thread, as it takes a batch of completions: moves it to the loop thread's CPU.
  static void follow() noexcept;
  // On a thread that a runtime thread started for other work (file reads): back to the mask the
  // worker was started with.
  static void release_current_thread() noexcept;
};

}  // namespace mervane
