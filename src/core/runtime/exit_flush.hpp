// The last flush of a process's log client before the process exits.
//
// The sender thread dies with the process, and whatever it still holds is lost: the last access
// records of a stopping worker are exactly the ones a stop under load must not lose. So a process
// on its way out waits for its records to reach the logger daemon, bounded:
//   - kExitFlushLimit (2 s) in all. A daemon that reads at all takes the most the queue holds
//     (4096 records) in well under that even on a loaded machine; a daemon being restarted by
//     its master is looked for every 50 ms meanwhile.
//   - kExitFlushStall (1 s) without a record going out while connected: a daemon that reads
//     nothing (stopped, stuck on a disk or on a standard output nobody reads) does not hold the
//     exit for the whole limit. A daemon that works goes that long without reading only when it
//     is starved or its disk is, which the records then wait out.
//   - in a worker that stops under a deadline, the flush ends by the time its watchdog would
//     have ended the process (the deadline and its leeway), since the master kills a worker still
//     there just after: waiting longer would be cut short anyway, and leave the exit unclean.
//
// Thread-safe.
#pragma once

#include <chrono>

#include "core/logging/log_client.hpp"
#include "core/stop_timing.hpp"

namespace mervane {

inline constexpr std::chrono::milliseconds kExitFlushLimit{2000};
inline constexpr std::chrono::milliseconds kExitFlushStall{1000};

// How long the exit flush may take now (see above); at least kExitFlushFloor (stop_timing.hpp),
// which a process past its deadline still spends on its last lines.
std::chrono::milliseconds exit_flush_limit();

// Flushes `log`'s client within exit_flush_limit() and kExitFlushStall; true when every record
// went out. A null handle has nothing to flush.
bool flush_log_before_exit(const SharedLogHandle& log);

}  // namespace mervane
