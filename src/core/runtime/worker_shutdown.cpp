// Stopping every worker: the master's end, and a control client's shutdown command.
//
// A graceful stop gives the workers worker_timeout, counted from the signal, to finish what they
// have: a worker ends its own drain at that time, and what is left a moment later (kExitMargin) is
// killed. Each process gets one stop: a worker already told to stop (being replaced, retired or
// restarted) is not signalled again, since a worker takes a second stop for a hurry and would cut
// the requests it drains; it finishes within worker_timeout of its own notice. A second shutdown
// signal (`hurry`) kills every process at once. Commands that come meanwhile are answered (see
// answer_while_stopping), so that no control client waits on a master that is stopping.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>

#include "core/runtime/detail/worker_table.hpp"
#include "core/runtime/stop_deadline.hpp"
#include "core/runtime/worker_manager.hpp"

namespace mervane {
namespace {

using detail::log_exit;
using detail::master_prefix;
using detail::reap_retiring;
using detail::send_stop;
using detail::signal_entry;
using detail::signallable;

// How long a graceful shutdown waits before it kills (see MonitorTiming::graceful_limit).
std::chrono::milliseconds graceful_limit(const WorkerManager& m) {
  if (m.timing.graceful_limit) return *m.timing.graceful_limit;
  return detail::worker_timeout_of(m) + kExitMargin;
}

}  // namespace

void shutdown_workers(WorkerManager& m, bool graceful) {
  emit_log(m.log, LogLevel::Info, [&] {
    return master_prefix(m) + "Shutting down " + std::to_string(m.workers.size()) +
           " workers (graceful: " + (graceful ? "true" : "false") + ")";
  });
  m.shutdown->store(true);

  const int sig = graceful ? SIGTERM : SIGKILL;
  const char* sig_name = graceful ? "SIGTERM" : "SIGKILL";
  for (auto& [id, e] : m.workers) {
    if (!e.pid) continue;
    // An exited worker is not signalled (its pid may be reused); it is not stopping either.
    if (e.child && e.child->collected()) continue;
    if (graceful && e.stop_sent) {
      e.state = WorkerState::Stopping;
      continue;
    }
    emit_log(m.log, LogLevel::Info, [&] {
      return master_prefix(m) + "Sending " + sig_name + " to worker " + std::to_string(id) + " (PID " +
             std::to_string(*e.pid) + ")";
    });
    if (auto r = send_stop(e, sig); !r) {
      emit_log(m.log, LogLevel::Error, [&] {
        return master_prefix(m) + "Failed to signal worker " + std::to_string(id) + " (PID " + std::to_string(*e.pid) +
               "): " + os_error_text(r.error().os_errno());
      });
    }
    e.state = WorkerState::Stopping;
  }
  // Retiring workers still serving stop accepting too; those already told to stop finish what
  // they have (and when not graceful, every one ends at once).
  for (RetiringWorker& r : m.retiring) {
    if (r.stopped && graceful) continue;
    r.stopped = true;
    (void)r.child.send_signal(sig);
  }
  // Nothing will accept on the slots' sockets any more: once the workers have let go of them,
  // waiting connections are refused rather than left hanging.
  for (auto& [id, slot] : m.slots) slot.listener.reset();

  if (graceful) {
    using Clock = std::chrono::steady_clock;
    const auto begin = Clock::now();
    const auto limit = graceful_limit(m);
    bool forced = false;
    std::size_t cut = 0;  // workers their stop's deadline ended
    while (true) {
      const bool hurried = m.hurry && m.hurry->load();
      if (hurried || Clock::now() - begin >= limit) {
        emit_log(m.log, LogLevel::Warn, [&] {
          return master_prefix(m) + (hurried ? "Graceful shutdown cut short, force killing workers"
                                             : "Graceful shutdown timeout, force killing workers");
        });
        for (auto& [id, e] : m.workers) {
          if (e.state == WorkerState::Stopped || !e.pid || !signallable(e)) continue;
          (void)signal_entry(e, SIGKILL);
          emit_log(m.log, LogLevel::Warn, [&] {
            return master_prefix(m) + "Force killed worker " + std::to_string(id) + " (PID " + std::to_string(*e.pid) + ")";
          });
        }
        for (RetiringWorker& d : m.retiring) {
          if (!d.child.collected()) (void)d.child.send_signal(SIGKILL);
        }
        forced = true;
        break;
      }
      bool all_done = true;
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
        if (status->has_value()) {
          if (e.state != WorkerState::Failed) e.state = WorkerState::Stopped;
          // A clean exit is what a stop asks for; any other is said.
          const int raw = **status;
          const bool cut_short = WIFEXITED(raw) && WEXITSTATUS(raw) == kForcedExitStatus;
          if (!seen && (cut_short || !is_planned_exit(raw))) log_exit(m, id, e.pid, raw, true);
          if (!seen && cut_short) ++cut;
        } else {
          all_done = false;
        }
      }
      cut += reap_retiring(m);
      if (all_done && m.retiring.empty()) break;
      for (auto& command : m.commands->take_all()) detail::answer_while_stopping(m, command);
      detail::pause_for(m.timing.shutdown_poll);
    }
    if (!forced && cut == 0) {
      emit_log(m.log, LogLevel::Info, [&] { return master_prefix(m) + "\u2713 All workers stopped gracefully"; });
      return;
    }
    if (!forced) {
      emit_log(m.log, LogLevel::Warn, [&] {
        return master_prefix(m) + "All workers stopped; " + std::to_string(cut) +
               " forced to exit at the end of worker_timeout";
      });
      return;
    }
  }

  // Forced end: wait for every process so that none is left behind as a zombie or still running.
  for (auto& [id, e] : m.workers) {
    if (e.child) (void)e.child->wait();
  }
  for (RetiringWorker& d : m.retiring) (void)d.child.wait();
  reap_retiring(m);
  publish_worker_snapshot(m);
}

}  // namespace mervane
