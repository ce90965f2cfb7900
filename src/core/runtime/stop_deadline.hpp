// When a stopping worker must be gone: `worker_timeout` after the signal that stopped it.
//
// A worker that stops lets its requests in flight finish, and the application's own tasks after
// them, for no longer than that: the master kills a worker still there a moment later, and a
// deploy waits on the stop. The first stop starts a watchdog that ends the process shortly after
// the deadline (after a log line and the log's last flush) whatever is still running in it,
// unless the worker is on its way out by then (finishing()): an application call that does not
// return keeps no worker alive. The parts that wind down in order (the drain of connections, the
// application's tasks) read the deadline and finish by it. A process the watchdog ends exits with
// kForcedExitStatus, so that its master can tell it from a worker that finished in time.
//
// Thread-safe; one deadline per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/logging/log_client.hpp"

namespace mervane {

// The exit status of a worker ended by its stop's watchdog (as timeout(1) reports a command it
// had to end).
inline constexpr int kForcedExitStatus = 124;

class StopDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // The worker stops now: the deadline is `worker_timeout` seconds from now (a day at most). Later
  // calls change nothing. The watchdog logs through `log` (may be null), its lines prefixed with
  // `prefix`.
  static void begin(std::uint64_t worker_timeout, SharedLogHandle log, std::string prefix);
  // A second stop signal: the deadline is now.
  static void hurry();
  // Everything that runs the application has ended: the process only winds itself down now, and
  // the watchdog stands down.
  static void finishing();
  // The deadline, once the worker stops.
  static std::optional<Clock::time_point> get();
  // Seconds left until the deadline (0 once it has passed); `otherwise` before the worker stops.
  static double seconds_left(double otherwise);
};

}  // namespace mervane
