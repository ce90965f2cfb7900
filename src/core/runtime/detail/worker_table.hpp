// What the master's worker-table code (worker_manager.cpp, worker_commands.cpp,
// worker_replacement.cpp and worker_shutdown.cpp) shares: the log prefix, the rules for
// signalling a process, the replies, the exit lines and the hand-over between a worker and its
// successor. Internal to those files.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/runtime/worker_manager.hpp"
#include "core/stop_timing.hpp"

namespace mervane::detail {

inline std::string master_prefix(const WorkerManager& m) { return "[Master " + std::to_string(m.master_pid) + "] "; }

// The configured worker_timeout, as every deadline counts it (see stop_timing.hpp).
inline std::chrono::seconds worker_timeout_of(const WorkerManager& m) {
  return clamped_worker_timeout(m.config->read([](const ServerConfig& c) { return c.worker_timeout; }));
}

// How long a process told to go may take before it is killed (see MonitorTiming::graceful_limit).
inline std::chrono::milliseconds end_limit(const WorkerManager& m) {
  if (m.timing.graceful_limit) return *m.timing.graceful_limit;
  return worker_timeout_of(m) + kExitMargin;
}

// Tells `child` (null or collected: gone) the step `what` of its end, with `notice`
// (kSuccessorAccepts, kNoSuccessor) for Told::Replaced, unless it has been told that or a later
// step already; records it in `end` either way, the first step's time as `end.since`. Returns the
// signal's error (ESRCH for a process gone).
Result<void> tell(ChildProcess* child, ProcessEnd& end, Told what, int notice = 0);
inline Result<void> tell(WorkerEntry& e, Told what, int notice = 0) {
  return tell(e.child ? &*e.child : nullptr, e.end, what, notice);
}
inline Result<void> tell(RetiringWorker& r, Told what, int notice = 0) { return tell(&r.child, r.end, what, notice); }

// SIGKILL to every process whose deadline and the exit margin have passed (end_limit after it
// was first told to go), logged at WARN as forced with what it still held. Returns how many.
std::size_t kill_overdue(WorkerManager& m);

// The exit line of worker `id`: INFO for a planned exit, WARN for one the stop's deadline forced
// or that the master asked for (`expected`: a restart, a scale-down, a shutdown), else ERROR for
// a signal that crashed it and WARN for any other status.
void log_exit(const WorkerManager& m, std::uint32_t id, std::optional<std::uint32_t> pid, int raw,
              bool expected = false);

// Reads what the workers have reported. An error is noted on its worker at once (the exit it
// precedes may be reaped before the next cycle), requests a worker cut are added to
// `cut_requests`; the rest waits in `pending_notices`.
void take_notices(WorkerManager& m);

// Whether the entry still has a live process that may be signalled.
inline bool signallable(const WorkerEntry& e) { return e.pid.has_value() && e.child && !e.child->collected(); }

inline CommandReply ok_reply(std::string message) { return CommandReply{std::move(message), true}; }
inline CommandReply error_reply(const ServerError& e) { return CommandReply{e.to_string(), false}; }

// --- the hand-over between a worker and its successor (worker_replacement.cpp) ---

// The older process that still serves slot `id` while the slot's successor starts, or null.
RetiringWorker* serving_predecessor(WorkerManager& m, std::uint32_t id);

// The replace notice with `notice` to the older processes of slot `id` still serving: they
// finish their connections. One finishing already is told to stop (see stop_finishing).
void stop_predecessors(WorkerManager& m, std::uint32_t id, int notice);

// SIGTERM to the older processes of slot `id` that finish their kept connections after a
// replacement: the slot is replaced again, and one finishing process per slot is enough. They
// close their idle connections at once and finish their requests by their deadline.
void stop_finishing(WorkerManager& m, std::uint32_t id);

// Starts the successor of worker `id` on the slot's socket; the running process moves to
// `retiring` and serves until the successor accepts. On a spawn error the table is unchanged:
// the running process serves on.
Result<void> start_successor(WorkerManager& m, std::uint32_t id);

// The successor of slot `id` (the entry) ended before it accepted, with waitpid status `raw`:
// `old`, the process it was to replace, takes the slot back and serves on. Logged at ERROR; a
// rolling restart stops here. Not a crash of the slot.
void keep_predecessor(WorkerManager& m, std::uint32_t id, RetiringWorker& old, int raw);

// SIGKILL to the successors that have not accepted within the successor limit; their exits are
// then handled as keep_predecessor says.
void expire_successors(WorkerManager& m);

// Collects the exits of retiring workers and logs them. Returns how many of them their deadline
// ended (their watchdog, or the master's kill).
std::size_t reap_retiring(WorkerManager& m);

// One step of a rolling restart: the next queued worker is restarted once the slot before it has
// been handed over whole (its old process has ended). A restart that fails ends the rolling
// restart with its error.
Result<void> rolling_step(WorkerManager& m);

// Answers a command that comes while the workers are being stopped: a shutdown is under way (one
// that is not graceful cuts the wait short), anything else is refused.
void answer_while_stopping(WorkerManager& m, MasterCommand& command);

// Sleeps for `d`; std::this_thread::sleep_for already resumes after a signal interruption.
void pause_for(std::chrono::milliseconds d);

}  // namespace mervane::detail
