// Stopping every worker: the master's end, and a control client's shutdown command.
//
// A graceful stop gives every process worker_timeout, counted from the first word it had of its
// end, to finish what it has: a worker told to stop now has it from the signal, one finishing
// after a replacement from its replace notice (it keeps that deadline, and closes its idle
// connections at once on the SIGTERM). A worker ends its own drain at its deadline, and what is
// left a moment later (kExitMargin) is killed. A second shutdown signal (`hurry`) kills every
// process at once. Commands that come meanwhile are answered (see answer_while_stopping), so that
// no control client waits on a master that is stopping.
#include <signal.h>
#include <sys/wait.h>

#include "core/runtime/detail/worker_table.hpp"
#include "core/runtime/stop_deadline.hpp"
#include "core/runtime/worker_manager.hpp"

namespace mervane {
namespace {

using detail::log_exit;
using detail::master_prefix;
using detail::reap_retiring;
using detail::signallable;
using detail::tell;

// SIGTERM (SIGKILL unless `graceful`) to every process not yet sent it.
void tell_every_process(WorkerManager& m, bool graceful) {
  const Told what = graceful ? Told::Stopped : Told::Killed;
  for (auto& [id, e] : m.workers) {
    // An exited worker is not signalled (its pid may be reused); it is not stopping either.
    if (!e.pid || (e.child && e.child->collected())) continue;
    e.state = WorkerState::Stopping;
    if (e.end.told >= what) continue;
    emit_log(m.log, LogLevel::Info, [&] {
      return master_prefix(m) + "Sending " + (graceful ? "SIGTERM" : "SIGKILL") + " to worker " + std::to_string(id) +
             " (PID " + std::to_string(*e.pid) + ")";
    });
    if (auto r = tell(e, what); !r) {
      emit_log(m.log, LogLevel::Error, [&] {
        return master_prefix(m) + "Failed to signal worker " + std::to_string(id) + " (PID " + std::to_string(*e.pid) +
               "): " + os_error_text(r.error().os_errno());
      });
    }
  }
  // Retiring processes: those still serving stop accepting, those finishing after a replacement
  // close their idle connections now; each keeps the deadline it has.
  for (RetiringWorker& r : m.retiring) (void)tell(r, what);
}

// Collects the workers' exits; logs the ones a stop does not ask for. Returns how many of them
// their deadline ended; sets `all_done` when every process is gone.
std::size_t reap_stopped(WorkerManager& m, bool& all_done) {
  std::size_t forced = 0;
  all_done = true;
  for (auto& [id, e] : m.workers) {
    if (!e.child) continue;
    const bool seen = e.child->collected();
    auto status = e.child->try_wait();
    if (!status) {
      emit_log(m.log, LogLevel::Error, [&] {
        return master_prefix(m) + "Error waiting for worker " + std::to_string(id) + ": " + status.error().to_string();
      });
      continue;
    }
    if (!status->has_value()) {
      all_done = false;
      continue;
    }
    if (e.state != WorkerState::Failed) e.state = WorkerState::Stopped;
    if (seen) continue;
    // A clean exit is what a stop asks for; any other is said.
    const int raw = **status;
    const bool cut_short = e.end.overdue || (WIFEXITED(raw) && WEXITSTATUS(raw) == kForcedExitStatus);
    if (cut_short || !is_planned_exit(raw)) log_exit(m, id, e.pid, raw, true);
    if (cut_short) ++forced;
  }
  forced += reap_retiring(m);
  all_done = all_done && m.retiring.empty();
  return forced;
}

// SIGKILL to every process left, at a second shutdown signal.
void kill_the_rest(WorkerManager& m) {
  emit_log(m.log, LogLevel::Warn, [&] { return master_prefix(m) + "Graceful shutdown cut short, force killing workers"; });
  for (auto& [id, e] : m.workers) {
    if (!signallable(e)) continue;
    (void)tell(e, Told::Killed);
    emit_log(m.log, LogLevel::Warn, [&] {
      return master_prefix(m) + "Force killed worker " + std::to_string(id) + " (PID " + std::to_string(*e.pid) + ")";
    });
  }
  for (RetiringWorker& r : m.retiring) {
    if (!r.child.collected()) (void)tell(r, Told::Killed);
  }
}

// Waits until every process has exited, killing each at its deadline (every one at once when
// hurried), and answers the commands that come meanwhile. Returns how many processes were forced.
std::size_t await_exits(WorkerManager& m) {
  std::size_t forced = 0;
  while (true) {
    if (m.hurry && m.hurry->load()) {
      kill_the_rest(m);
      return forced;
    }
    detail::kill_overdue(m);
    bool all_done = false;
    forced += reap_stopped(m, all_done);
    // What a worker says of the requests it cut comes before its exit.
    detail::take_notices(m);
    if (all_done) return forced;
    for (auto& command : m.commands->take_all()) detail::answer_while_stopping(m, command);
    detail::pause_for(m.timing.shutdown_poll);
  }
}

}  // namespace

StopSummary shutdown_workers(WorkerManager& m, bool graceful) {
  if (m.stopped) return *m.stopped;
  if (graceful) emit_log(m.log, LogLevel::Info, "[Master] Initiating graceful shutdown");
  emit_log(m.log, LogLevel::Info, [&] {
    return master_prefix(m) + "Shutting down " + std::to_string(m.workers.size()) +
           " workers (graceful: " + (graceful ? "true" : "false") + ")";
  });
  m.shutdown->store(true);
  const std::uint64_t cut_before = m.cut_requests;
  tell_every_process(m, graceful);
  // Nothing will accept on the slots' sockets any more: once the workers have let go of them,
  // waiting connections are refused rather than left hanging.
  for (auto& [id, slot] : m.slots) slot.listener.reset();

  StopSummary summary;
  if (graceful) summary.forced = await_exits(m);
  // Whatever is left was killed: wait for every process, so that none is left behind as a
  // zombie or still running.
  for (auto& [id, e] : m.workers) {
    if (!e.child) continue;
    (void)e.child->wait();
    if (e.state != WorkerState::Failed) e.state = WorkerState::Stopped;
  }
  for (RetiringWorker& d : m.retiring) (void)d.child.wait();
  summary.forced += reap_retiring(m);
  detail::take_notices(m);
  summary.cut_requests = m.cut_requests - cut_before;
  publish_worker_snapshot(m);

  summary.killed = !graceful || (m.hurry && m.hurry->load());
  if (summary.killed) {
    emit_log(m.log, LogLevel::Warn, [&] { return master_prefix(m) + "All workers stopped: killed at once"; });
  } else if (summary.graceful()) {
    emit_log(m.log, LogLevel::Info, [&] { return master_prefix(m) + "\u2713 All workers stopped gracefully"; });
  } else {
    emit_log(m.log, LogLevel::Warn, [&] {
      std::string cut;
      if (summary.cut_requests > 0) {
        cut = std::to_string(summary.cut_requests) + (summary.cut_requests == 1 ? " request" : " requests") +
              " cut and ";
      }
      return master_prefix(m) + "All workers stopped; " + cut + std::to_string(summary.forced) +
             " forced to exit at the end of worker_timeout";
    });
  }
  m.stopped = summary;
  return summary;
}

}  // namespace mervane
