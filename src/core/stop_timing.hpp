// The clocks of a worker's end, and the order they must keep.
//
// A worker that stops (SIGTERM) or is replaced (the replace notice) has `worker_timeout` from that
// moment to finish what it has: its deadline. After the deadline, in this order:
//   1. the worker's own watchdog ends it, kExitLeeway after the deadline, having named the
//      requests it cut and flushed its log for at least kExitFlushFloor (a worker that has wound
//      down in time is gone already);
//   2. its master kills what is still there, kExitMargin after the deadline: a process the
//      watchdog could not end (its application's threads keep the interpreter from finishing,
//      say) is never left behind;
//   3. the logger daemon, which outlives its master, gives a master's orphaned workers
//      kLoggerExitMargin past the deadline to hand over their last records before it ends.
// A replaced worker's idle connections get kIdleCloseGrace at its deadline to close as at a stop,
// well inside the watchdog's leeway.
//
// Every duration counted from worker_timeout is counted from its clamped value: a day is longer
// than any client waits, and keeps the sums far from overflowing.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace mervane {

inline constexpr std::chrono::seconds kLongestWorkerTimeout{86400};

// `worker_timeout` (seconds, as configured) as the duration every deadline is counted with.
constexpr std::chrono::seconds clamped_worker_timeout(std::uint64_t secs) noexcept {
  return std::chrono::seconds(std::min<std::uint64_t>(secs, static_cast<std::uint64_t>(kLongestWorkerTimeout.count())));
}

inline constexpr std::chrono::milliseconds kIdleCloseGrace{100};
inline constexpr std::chrono::milliseconds kExitLeeway{300};
inline constexpr std::chrono::milliseconds kExitFlushFloor{100};
// A worker's deadline runs from when it reads its notice, its master's from when it sent it, and
// on a loaded machine the worker's threads may wait a while for a CPU: the margin leaves its
// watchdog room to name the requests it cuts before the kill takes that chance away.
inline constexpr std::chrono::milliseconds kExitMargin{1000};
inline constexpr std::chrono::seconds kLoggerExitMargin{2};

static_assert(kIdleCloseGrace < kExitLeeway, "idle connections close before the watchdog ends the worker");
static_assert(kExitLeeway + kExitFlushFloor < kExitMargin,
              "a worker's watchdog ends it, its last lines flushed, before its master kills it");
static_assert(kExitMargin < kLoggerExitMargin, "the logger outlives every worker its master may leave");

// How long a successor may take to start before its predecessor is kept instead: worker_timeout,
// the time the operator gives a worker's work, but never less than this, since an application's
// import is not bounded by the time its requests take.
inline constexpr std::chrono::seconds kMinSuccessorStart{30};

}  // namespace mervane
