// When a stopping worker must be gone: `worker_timeout` after the signal that stopped it.
//
// A worker that stops lets its requests in flight finish, and the application's own tasks after
// them, for no longer than that: the master kills a worker still there a moment later, and a
// deploy waits on the stop. The first stop starts a watchdog that ends the process shortly after
// the deadline whatever is still running in it (exit_forced), unless the worker is on its way out
// by then (finishing()): an application call that does not return keeps no worker alive. The
// parts that wind down in order (the drain of connections, the application's tasks) read the
// deadline and finish by it. A process ended at its deadline names the requests it cut (see
// requests_in_flight.hpp), tells its master how many, and exits with kForcedExitStatus, so that
// the master can tell it from a worker that finished in time.
//
// Thread-safe; one deadline per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/logging/log_client.hpp"

namespace mervane {

// The exit status of a worker ended at its stop's deadline with work still open (as timeout(1)
// reports a command it had to end).
inline constexpr int kForcedExitStatus = 124;

class StopDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // The worker stops now: the deadline is `worker_timeout` seconds from now (a day at most). Later
  // calls change nothing. What is logged at the deadline goes through `log` (may be null), each
  // line prefixed with `prefix`.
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

  // The deadline cuts the requests still in flight (take_requests_in_flight): each is named at
  // WARN, "Request cut at the end of the stop's worker_timeout: {method} {path} (ran {seconds}
  // s)", ten at most, then "{n} more requests cut at the end of the stop's worker_timeout".
  // Returns how many; exit_forced tells the master of every request cut this way.
  static std::uint64_t cut_requests_in_flight();
  // Ends a worker at its deadline: the requests still in flight are cut (cut_requests_in_flight),
  // `last_line` is logged at WARN, the log gets its last flush, the master hears how many requests
  // were cut (a Cut notice, when any was), and the process exits with kForcedExitStatus. The
  // watchdog's end, and the async worker's once the deadline has cut its connections. Once per
  // process: a second caller waits for the first's exit.
  [[noreturn]] static void exit_forced(std::string_view last_line);
};

}  // namespace mervane
