// Replacing a worker while the server runs on: the successor starts beside the running process on
// the slot's socket, the running process serves until the successor says it accepts, and only
// then gets the replace notice. A successor that fails gives the slot back to the process it was
// to replace, so a deploy whose code cannot load leaves the old code serving.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>

#include "core/runtime/detail/worker_table.hpp"
#include "core/runtime/replace_notice.hpp"
#include "core/runtime/stop_deadline.hpp"
#include "core/runtime/worker_manager.hpp"

namespace mervane {
namespace {

using Clock = std::chrono::steady_clock;

using detail::master_prefix;
using detail::serving_predecessor;
using detail::signallable;

// See kMinSuccessorStart.
std::chrono::milliseconds successor_limit(const WorkerManager& m) {
  if (m.timing.successor_limit) return *m.timing.successor_limit;
  return std::max<std::chrono::milliseconds>(detail::worker_timeout_of(m), kMinSuccessorStart);
}

// Starts worker `id` again at once, its process being gone (failed, or exited and collected).
Result<void> respawn_now(WorkerManager& m, std::uint32_t id) {
  const std::uint32_t restarts = m.workers.at(id).restarts;
  emit_log(m.log, LogLevel::Info, [&] {
    return master_prefix(m) + "Restarting worker " + std::to_string(id) + " (manual restart)";
  });
  // On success the new process replaces the entry; on failure the entry stays as it was.
  if (auto r = spawn_worker(m, id, restarts); !r) return r;
  m.slots[id].crashes = 0;  // asked for: the worker gets a fresh start
  return {};
}

// Replaces the successor of slot `id` that has not accepted yet by a new one; see
// restart_worker_gracefully.
Result<void> replace_starting_successor(WorkerManager& m, std::uint32_t id) {
  WorkerEntry& e = m.workers.at(id);
  const std::uint32_t restarts = e.restarts;
  ChildProcess starting = std::move(*e.child);
  e.child.reset();
  if (auto r = spawn_worker(m, id, restarts); !r) {
    e.child.emplace(std::move(starting));  // it goes on starting
    return r;
  }
  // Nothing of it serves yet. Its exit is reaped as a retiring process's.
  const auto pid = static_cast<std::uint32_t>(starting.pid());
  RetiringWorker& killed = m.retiring.emplace_back(RetiringWorker{id, pid, std::move(starting), {}, {}, restarts});
  (void)detail::tell(killed, Told::Killed);
  emit_log(m.log, LogLevel::Info, [&] {
    return master_prefix(m) + "Restarting worker " + std::to_string(id) + ": a new successor replaces the one still starting";
  });
  return {};
}

}  // namespace

namespace detail {

RetiringWorker* serving_predecessor(WorkerManager& m, std::uint32_t id) {
  for (RetiringWorker& r : m.retiring) {
    if (r.id == id && !r.end.told_to_go()) return &r;
  }
  return nullptr;
}

void stop_finishing(WorkerManager& m, std::uint32_t id) {
  for (RetiringWorker& r : m.retiring) {
    if (r.id != id || r.end.told != Told::Replaced) continue;
    (void)tell(r, Told::Stopped);  // gone already: its exit is reaped anyway
  }
}

void stop_predecessors(WorkerManager& m, std::uint32_t id, int notice) {
  stop_finishing(m, id);
  for (RetiringWorker& r : m.retiring) {
    if (r.id != id || r.end.told_to_go()) continue;
    (void)tell(r, Told::Replaced, notice);  // gone already: its exit is reaped anyway
  }
}

Result<void> start_successor(WorkerManager& m, std::uint32_t id) {
  WorkerEntry& e = m.workers.at(id);
  RetiringWorker predecessor{id, *e.pid, std::move(*e.child), e.end, e.started, e.restarts};
  e.child.reset();
  if (auto r = spawn_worker(m, id, predecessor.restarts); !r) {
    e.child.emplace(std::move(predecessor.child));
    return r;
  }
  // The slot is replaced again: the process that finished its connections after the last
  // replacement keeps only its requests in flight.
  stop_finishing(m, id);
  m.retiring.push_back(std::move(predecessor));
  return {};
}

void keep_predecessor(WorkerManager& m, std::uint32_t id, RetiringWorker& old, int raw) {
  WorkerEntry& failed = m.workers.at(id);
  std::string cause;
  if (failed.late) {
    const auto ms = successor_limit(m).count();
    cause = "did not accept within " + std::to_string(ms / 1000) +
            (ms % 1000 == 0 ? std::string() : "." + std::to_string(ms % 1000 / 100)) + " s";
  } else if (failed.start_failed) {
    // The error itself, with its traceback, was reported as it came.
    cause = "could not start (" + exit_status_text(raw) + "): " + m.slots[id].last_error;
  } else {
    cause = "ended before it accepted (" + exit_status_text(raw) + ")";
  }
  // Whatever stopped this successor would most likely stop the next slot's too.
  std::string rolling;
  if (const std::size_t left = m.rolling_queue.size(); left > 0) {
    rolling = "; the rolling restart stops here (" + std::to_string(left) +
              (left == 1 ? " more worker keeps its" : " more workers keep their") + " current process)";
    m.rolling_queue.clear();
  }
  emit_log(m.log, LogLevel::Error, [&] {
    return master_prefix(m) + "Worker " + std::to_string(id) + " (PID " + std::to_string(old.pid) +
           ") serves on: its successor (PID " + (failed.pid ? std::to_string(*failed.pid) : std::string("-1")) +
           ") " + cause + rolling;
  });
  WorkerEntry back;
  back.pid = old.pid;
  back.started = old.started;
  back.child.emplace(std::move(old.child));
  back.id = id;
  back.restarts = old.restarts;
  failed = std::move(back);
  std::erase_if(m.retiring, [&](const RetiringWorker& r) { return &r == &old; });
}

void expire_successors(WorkerManager& m) {
  std::optional<std::chrono::milliseconds> limit;
  const auto now = Clock::now();
  for (auto& [id, e] : m.workers) {
    if (e.end.told_to_go() || !signallable(e) || serving_predecessor(m, id) == nullptr) continue;
    if (!limit) limit = successor_limit(m);
    if (now - e.started < *limit) continue;
    // Stuck in its start (an import that never returns, say): nothing of it serves yet.
    e.late = true;
    (void)tell(e, Told::Killed);
  }
}

std::size_t reap_retiring(WorkerManager& m) {
  std::size_t forced = 0;
  std::erase_if(m.retiring, [&](RetiringWorker& d) {
    auto status = d.child.try_wait();
    if (!status) {
      emit_log(m.log, LogLevel::Error, [&] {
        return master_prefix(m) + "Error checking worker " + std::to_string(d.id) + " status: " + status.error().to_string();
      });
      return true;  // nothing more can be learnt about it
    }
    if (!status->has_value()) return false;
    log_exit(m, d.id, d.pid, **status, d.end.told_to_go() || m.shutdown->load());
    if (d.end.overdue || (WIFEXITED(**status) && WEXITSTATUS(**status) == kForcedExitStatus)) ++forced;
    return true;
  });
  return forced;
}

}  // namespace detail

Result<void> restart_worker_gracefully(WorkerManager& m, std::uint32_t id) {
  auto it = m.workers.find(id);
  if (it == m.workers.end()) return fail(ServerError::runtime_error("Worker " + std::to_string(id) + " not found"));
  WorkerEntry& e = it->second;
  if (!signallable(e)) return respawn_now(m, id);
  // A successor still starting was spawned with what was current then (a configuration reloaded
  // since, code deployed since): a new one takes its place, and the process that serves the slot
  // meanwhile stays the one to hand over from.
  if (serving_predecessor(m, id) != nullptr && !e.end.told_to_go()) return replace_starting_successor(m, id);
  // Without the notice channel a successor cannot say that it accepts; a worker already on its
  // way out (being retired or restarted) is started again at its exit.
  if (!m.notices || e.retire || e.restart_pending || e.end.told_to_go()) return signal_worker(m, id, true);
  const std::uint32_t pid = *e.pid;
  if (auto r = detail::start_successor(m, id); !r) return r;
  m.slots[id].crashes = 0;  // asked for: the worker gets a fresh start
  emit_log(m.log, LogLevel::Info, [&] {
    return master_prefix(m) + "Restarting worker " + std::to_string(id) + " (PID " + std::to_string(pid) +
           "): it serves until its successor accepts";
  });
  return {};
}

Result<void> restart_worker_now(WorkerManager& m, std::uint32_t id) {
  auto it = m.workers.find(id);
  if (it == m.workers.end()) return fail(ServerError::runtime_error("Worker " + std::to_string(id) + " not found"));
  WorkerEntry& e = it->second;
  if (!signallable(e)) return respawn_now(m, id);
  // The successor first: when it cannot be spawned, nothing has been stopped.
  RetiringWorker killed{id, *e.pid, std::move(*e.child), e.end, e.started, e.restarts};
  e.child.reset();
  if (auto r = spawn_worker(m, id, killed.restarts); !r) {
    e.child.emplace(std::move(killed.child));
    return r;
  }
  emit_log(m.log, LogLevel::Info, [&] {
    return master_prefix(m) + "Restarting worker " + std::to_string(id) + " (manual restart): PID " +
           std::to_string(killed.pid) + " killed";
  });
  (void)detail::tell(killed, Told::Killed);  // reaped as a retiring process
  // An older process still serving the slot (when `e` was a successor still starting) ends too.
  for (RetiringWorker& r : m.retiring) {
    if (r.id == id && !r.end.told_to_go()) (void)detail::tell(r, Told::Killed);
  }
  m.slots[id].crashes = 0;  // asked for: the worker gets a fresh start
  m.retiring.push_back(std::move(killed));
  return {};
}

}  // namespace mervane
