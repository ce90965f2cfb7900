// What the master's worker-table code (worker_manager.cpp, worker_commands.cpp and
// worker_shutdown.cpp) shares: the log prefix, the rules for signalling a process, the replies
// and the retiring processes. Internal to those files.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/runtime/worker_manager.hpp"

namespace mervane::detail {

inline std::string master_prefix(const WorkerManager& m) { return "[Master " + std::to_string(m.master_pid) + "] "; }

// Signals the entry's process unless its exit was already collected. Returns the kill error; a
// collected process counts as gone (ESRCH).
Result<void> signal_entry(const WorkerEntry& e, int sig);

// Whether the entry still has a live process that may be signalled.
inline bool signallable(const WorkerEntry& e) { return e.pid.has_value() && e.child && !e.child->collected(); }

inline CommandReply ok_reply(std::string message) { return CommandReply{std::move(message), true}; }
inline CommandReply error_reply(const ServerError& e) { return CommandReply{e.to_string(), false}; }

// SIGTERM to the retiring processes of slot `id` still accepting: they finish their connections.
void stop_predecessors(WorkerManager& m, std::uint32_t id);

// Collects the exits of retiring workers and logs them.
void reap_retiring(WorkerManager& m);

// One step of a rolling restart: the next queued worker is restarted once the one before it has
// a successor that accepts.
void rolling_step(WorkerManager& m);

// Answers a command that comes while the workers are being stopped: a shutdown is under way (one
// that is not graceful cuts the wait short), anything else is refused.
void answer_while_stopping(WorkerManager& m, MasterCommand& command);

// Sleeps for `d`; std::this_thread::sleep_for already resumes after a signal interruption.
void pause_for(std::chrono::milliseconds d);

}  // namespace mervane::detail
