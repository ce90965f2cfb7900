#include "core/runtime/worker_manager.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <type_traits>
#include <thread>

#include "core/config/config_keys.hpp"
#include "core/config/validation.hpp"
#include "core/runtime/detail/worker_table.hpp"
#include "core/runtime/listen_socket.hpp"
#include "core/runtime/memory_return.hpp"
#include "core/runtime/replace_notice.hpp"
#include "core/runtime/self_launch.hpp"
#include "core/runtime/stop_deadline.hpp"
#include "core/text.hpp"

namespace mervane {
namespace {

using Clock = std::chrono::steady_clock;

using detail::log_exit;
using detail::master_prefix;
using detail::reap_retiring;
using detail::serving_predecessor;
using detail::signallable;
using detail::stop_predecessors;

std::uint64_t uptime_secs(Clock::time_point started, Clock::time_point now) {
  if (now < started) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - started).count());
}

// The key's setting as `run` options: the option with its value (add_option_value) for a value; a
// flag or its "--no-" form for a switch; one option per list entry; nothing for an unset optional
// setting.
void add_key_options(std::vector<std::string>& args, const ConfigKey& key, const ServerConfig& c) {
  const std::string name = "--" + std::string(key.option);
  auto value = [&](std::string_view v) { add_option_value(args, name, v); };
  auto number = [&](std::uint64_t v) { value(key.env == EnvRule::SocketMode ? octal_text(v) : std::to_string(v)); };
  std::visit(
      [&](auto member) {
        const auto& field = c.*member;
        using T = std::decay_t<decltype(field)>;
        if constexpr (std::is_same_v<T, bool>) {
          args.push_back(field ? name : "--no-" + std::string(key.option));
        } else if constexpr (std::is_same_v<T, std::string>) {
          value(field);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          for (const auto& entry : field) value(entry);
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
          if (field) value(*field);
        } else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>) {
          if (field) number(*field);
        } else if constexpr (std::is_same_v<T, WorkerClass> || std::is_same_v<T, ProtocolType>) {
          value(to_string(field));
        } else {
          number(field);
        }
      },
      key.field);
}

// The listening socket of slot `id` for the configured address, bound now when the slot has
// none for it (a reload may have moved the address).
// While the server starts (defer_listen) the socket is only bound; start_workers makes it listen.
Result<int> slot_listener(WorkerManager& m, std::uint32_t id, const ServerConfig& c) {
  const std::string address = c.host + ":" + std::to_string(c.port);
  WorkerSlot& slot = m.slots[id];
  if (slot.listener && slot.listen_address == address && slot.backlog == c.backlog) return slot.listener.get();
  auto fd = bind_tcp_socket(c.host, c.port);
  if (!fd) return fail(fd.error());
  // Before it listens: a connection inherits its options as it is queued, so one queued while the
  // worker still starts would otherwise have none (a sync worker's blocking receive without its
  // time-out waits for ever).
  (void)prepare_listener_for_requests(fd->get(), c.worker_class == WorkerClass::Sync ? c.worker_timeout : 0);
  if (!m.defer_listen) {
    if (auto r = start_listening(fd->get(), c.backlog); !r) return fail(r.error());
  }
  slot.listener = std::move(*fd);
  slot.listen_address = address;
  slot.backlog = c.backlog;
  slot.listening = !m.defer_listen;
  return slot.listener.get();
}

// Where a failure's text gives way to its Python traceback.
constexpr std::string_view kTracebackStart = "\nTraceback (most recent call last):";

// A worker's report of the error that stopped it before it served (an application that fails to
// import, with its traceback), at ERROR: once, however many workers fail alike in a row.
void report_start_failure(WorkerManager& m, std::uint32_t id, const std::string& text) {
  if (text == m.reported_start_failure) return;
  m.reported_start_failure = text;
  // A text cut to fit the notice may end inside a character; the log takes only UTF-8.
  report_error(m.log, master_prefix(m) + "Worker " + std::to_string(id) + " failed to start: " + utf8_lossy(text));
}

Result<void> respawn_worker(WorkerManager& m, std::map<std::uint32_t, WorkerEntry>::iterator it,
                            std::string_view reason);

// The first worker that accepts: the server is up. Workers held after failing to start get their
// next try now (whatever stopped them, the others got past it).
Result<void> first_ready(WorkerManager& m) {
  m.ever_ready = true;
  if (m.on_ready) m.on_ready();
  std::vector<std::uint32_t> held;
  for (const auto& [id, e] : m.workers) {
    if (e.held) held.push_back(id);
  }
  for (std::uint32_t id : held) {
    auto it = m.workers.find(id);
    if (auto r = respawn_worker(m, it, "restart #" + std::to_string(it->second.restarts)); !r) return r;
  }
  return {};
}

}  // namespace

namespace detail {

void take_notices(WorkerManager& m) {
  if (!m.notices) return;
  for (WorkerNotice& n : m.notices->take()) {
    if (n.kind == WorkerNotice::Kind::Cut) {
      m.cut_requests += n.count;  // each one named by its worker already
      continue;
    }
    if (n.kind != WorkerNotice::Kind::Failed) {
      m.pending_notices.push_back(std::move(n));
      continue;
    }
    for (auto& [id, e] : m.workers) {
      if (!e.pid || *e.pid != static_cast<std::uint32_t>(n.pid)) continue;
      report_start_failure(m, id, n.text);
      // The cause named once every worker is given up: the error, without its traceback.
      const std::size_t traceback = n.text.find(kTracebackStart);
      if (traceback != std::string::npos) n.text.resize(traceback);
      m.slots[id].last_error = std::move(n.text);
      e.start_failed = true;
      break;
    }
  }
}

}  // namespace detail

namespace {

using detail::take_notices;

// Acts on what the workers reported since the last cycle. A retiring worker moves to `retiring`
// and its successor starts at once on the same socket; the retiring one accepts until the
// successor reports that it is ready (and serves on when no successor can be started). Returns a
// spawn error that must end the monitor loop.
Result<void> handle_notices(WorkerManager& m) {
  take_notices(m);
  std::vector<WorkerNotice> notices;
  notices.swap(m.pending_notices);
  for (WorkerNotice& n : notices) {
    auto it = std::find_if(m.workers.begin(), m.workers.end(), [&](const auto& kv) {
      return kv.second.pid && *kv.second.pid == static_cast<std::uint32_t>(n.pid);
    });
    if (it == m.workers.end()) continue;  // a process already replaced
    const std::uint32_t id = it->first;
    if (n.kind == WorkerNotice::Kind::Ready) {
      m.reported_start_failure.clear();  // the application loads: a failure after this is news
      stop_predecessors(m, id, kSuccessorAccepts);  // the slot accepts again without them
      if (!m.ever_ready) {
        if (auto r = first_ready(m); !r) return r;
      }
      continue;
    }
    WorkerEntry& e = it->second;
    // A worker stopping for another reason already has its way out; during a shutdown nothing
    // is started.
    if (m.shutdown->load() || e.retire || e.restart_pending || e.end.told_to_go() || e.exit_reported || !e.child) continue;
    const std::uint32_t pid = *e.pid;
    emit_log(m.log, LogLevel::Info, [&] {
      return master_prefix(m) + "Worker " + std::to_string(id) + " (PID " + std::to_string(pid) +
             ") is retiring; starting its successor";
    });
    if (auto r = detail::start_successor(m, id); !r) {
      emit_log(m.log, LogLevel::Error, [&] {
        return master_prefix(m) + "Worker " + std::to_string(id) + " (PID " + std::to_string(pid) +
               ") serves on: " + r.error().to_string();
      });
    }
  }
  return {};
}

bool every_worker_failed(const WorkerManager& m) {
  if (m.workers.empty()) return false;
  return std::all_of(m.workers.begin(), m.workers.end(),
                     [](const auto& kv) { return kv.second.state == WorkerState::Failed; });
}

// Why the workers failed: what the latest of them reported, else its exit status.
std::string failure_cause(const WorkerManager& m) {
  const WorkerSlot* latest = nullptr;
  std::uint32_t latest_id = 0;
  for (const auto& [id, slot] : m.slots) {
    if (!m.workers.contains(id)) continue;
    if (latest == nullptr || slot.last_crash > latest->last_crash) {
      latest = &slot;
      latest_id = id;
    }
  }
  if (latest == nullptr) return "unknown";
  if (!latest->last_error.empty()) return latest->last_error;
  return "worker " + std::to_string(latest_id) + " exited with " + latest->last_exit;
}

// Replaces the exited worker at `it` by a fresh process that keeps its restart count.
Result<void> respawn_worker(WorkerManager& m, std::map<std::uint32_t, WorkerEntry>::iterator it,
                            std::string_view reason) {
  const std::uint32_t id = it->first;
  const std::uint32_t restarts = it->second.restarts;
  emit_log(m.log, LogLevel::Info, [&] {
    return master_prefix(m) + "Restarting worker " + std::to_string(id) + " (" + std::string(reason) + ")";
  });
  m.workers.erase(it);
  return spawn_worker(m, id, restarts);
}

// Collects exits and acts on them. Returns a spawn error that must end the monitor loop.
Result<void> reap_workers(WorkerManager& m) {
  std::vector<std::uint32_t> ids;
  for (const auto& [id, e] : m.workers) ids.push_back(id);
  for (std::uint32_t id : ids) {
    auto it = m.workers.find(id);
    if (it == m.workers.end() || !it->second.child) continue;
    WorkerEntry& e = it->second;
    const bool shutting_down = m.shutdown->load();

    if (e.exit_reported) {
      // Handled before (stopped during shutdown, or failed). A scale-down that chose it has
      // nothing left to wait for: the row goes now, or it would stay "stopping" and hold up every
      // later rolling restart.
      if (e.retire) {
        m.workers.erase(it);
        m.slots.erase(id);
        continue;
      }
      // Only an explicit restart request brings such a worker back; a failed worker is otherwise
      // left alone for good.
      if (e.restart_pending && !shutting_down) {
        m.slots[id].crashes = 0;  // asked for: the worker gets a fresh start
        if (auto r = respawn_worker(m, it, "manual restart"); !r) return r;
      }
      continue;
    }

    auto status = e.child->try_wait();
    if (!status) {
      emit_log(m.log, LogLevel::Error, [&] {
        return master_prefix(m) + "Error checking worker " + std::to_string(id) + " status: " + status.error().to_string();
      });
      continue;
    }
    if (!status->has_value()) {
      e.state = WorkerState::Running;
      continue;
    }
    e.exit_reported = true;
    if (!e.start_failed) take_notices(m);  // what it said before it ended
    if (!shutting_down && !e.restart_pending && !e.retire) {
      // A successor that ended before it accepted: the process it was to replace serves on.
      if (RetiringWorker* old = serving_predecessor(m, id)) {
        detail::keep_predecessor(m, id, *old, **status);
        continue;
      }
    }
    const bool planned = is_planned_exit(**status);
    log_exit(m, id, e.pid, **status, e.restart_pending || e.retire || shutting_down);
    if (e.restart_pending && !shutting_down) {
      m.slots[id].crashes = 0;  // asked for: the worker gets a fresh start
      if (auto r = respawn_worker(m, it, "manual restart"); !r) return r;
      continue;
    }
    if (e.retire) {
      m.workers.erase(it);
      m.slots.erase(id);
      continue;
    }
    e.state = WorkerState::Stopped;
    if (planned) {
      if (shutting_down) continue;
      if (auto r = respawn_worker(m, it, "planned exit"); !r) return r;
      continue;
    }
    ++e.restarts;
    WorkerSlot& slot = m.slots[id];
    const auto now = Clock::now();
    if (slot.crashes > 0 && now - slot.last_crash >= m.timing.crash_window) slot.crashes = 0;
    ++slot.crashes;
    slot.last_crash = now;
    slot.last_exit = exit_status_text(**status);
    if (shutting_down) continue;
    if (!m.ever_ready && e.start_failed) {
      // Nothing of this server has served yet and the worker could not start (its application
      // does not load, say; the failure is logged already): trying again would most likely only
      // repeat it. It waits, failed, for another worker to get past what stopped it; if none
      // does, the server cannot start.
      e.state = WorkerState::Failed;
      e.held = true;
      continue;
    }
    if (slot.crashes >= kMaxWorkerRestarts) {
      emit_log(m.log, LogLevel::Error, [&] {
        return master_prefix(m) + "Worker " + std::to_string(id) + " has crashed too many times, not restarting";
      });
      e.state = WorkerState::Failed;
      // Nobody accepts on it any more (no older process of the slot serves: that one would have
      // taken the slot back): connections the kernel would still queue there must be refused
      // rather than left waiting.
      slot.listener.reset();
      continue;
    }
    if (auto r = respawn_worker(m, it, "restart #" + std::to_string(e.restarts)); !r) return r;
  }
  return {};
}

// Whether a process of the table has exited and waits to be reaped (it is not reaped here).
bool exit_waiting(const WorkerManager& m) {
  auto exited = [](const ChildProcess& child) {
    if (child.collected()) return false;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
  };
  for (const auto& [id, e] : m.workers) {
    if (e.child && !e.exit_reported && exited(*e.child)) return true;
  }
  return std::any_of(m.retiring.begin(), m.retiring.end(), [&](const RetiringWorker& r) { return exited(r.child); });
}

// The earliest time a process told to go must be gone by (see kill_overdue), if any.
std::optional<Clock::time_point> next_kill(const WorkerManager& m) {
  std::optional<Clock::time_point> next;
  auto look = [&](const ProcessEnd& end, bool collected) {
    if (collected || (end.told != Told::Replaced && end.told != Told::Stopped)) return;
    const auto at = end.since + detail::end_limit(m);
    if (!next || at < *next) next = at;
  };
  for (const auto& [id, e] : m.workers) look(e.end, !e.child || e.child->collected());
  for (const RetiringWorker& r : m.retiring) look(r.end, r.child.collected());
  return next;
}

// The pause between cycles. It ends early for a worker's notice (a retiring worker's successor is
// started at once), a control command (answered at once), a process's exit (reaped at once, so
// that a slot's processes are counted right), a process's deadline (killed on time) and the
// shutdown flag, looked at every kLook: an idle server stops at once rather than at the end of
// the cycle.
void pause_cycle(const WorkerManager& m) {
  constexpr std::chrono::milliseconds kLook{50};
  auto until = Clock::now() + m.timing.cycle;
  if (const auto kill = next_kill(m)) until = std::min(until, *kill);
  while (!m.shutdown->load()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return;
    const auto slice = std::min(left, kLook);
    pollfd fds[2] = {{m.commands->wake_fd(), POLLIN, 0}, {m.notices ? m.notices->fd() : -1, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(slice.count())) > 0) return;
    if (exit_waiting(m)) return;
  }
}

}  // namespace

bool is_planned_exit(int raw) noexcept {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw) == 0 || WEXITSTATUS(raw) == kForcedExitStatus;
  if (WIFSIGNALED(raw)) {
    const int sig = WTERMSIG(raw);
    return sig == SIGTERM || sig == SIGINT || sig == SIGQUIT;
  }
  return false;
}

std::string_view to_string(WorkerState state) noexcept {
  switch (state) {
    case WorkerState::Running: return "running";
    case WorkerState::Stopping: return "stopping";
    case WorkerState::Stopped: return "stopped";
    case WorkerState::Failed: return "failed";
  }
  return "running";
}

WorkerManager new_worker_manager(SharedLockedConfig config, SharedLogHandle log, ShutdownFlag shutdown) {
  WorkerManager m;
  m.config = std::move(config);
  m.log = std::move(log);
  m.shutdown = shutdown ? std::move(shutdown) : std::make_shared<std::atomic<bool>>(false);
  m.snapshots = std::make_shared<SnapshotList>();
  m.commands = std::make_shared<CommandQueue>();
  m.master_pid = static_cast<std::int32_t>(::getpid());
  // Without the channel workers still run; their successors just start after they exit.
  if (auto channel = NoticeChannel::open()) m.notices.emplace(std::move(*channel));
  return m;
}

std::vector<std::string> worker_arguments(const ServerConfig& c, std::uint32_t id) {
  std::vector<std::string> a;
  a.reserve(kConfigKeyCount + c.pythonpath.size() + 3);
  a.emplace_back("run");
  // A number cannot be taken for an option: the id keeps the two-word form tools look for.
  a.emplace_back("--worker-id");
  a.push_back(std::to_string(id));
  a.emplace_back("--worker-mode");
  for (const ConfigKey& key : kConfigKeys) {
    if (key.to_worker) add_key_options(a, key, c);
  }
  return a;
}

Result<void> spawn_worker(WorkerManager& m, std::uint32_t id, std::uint32_t restarts) {
  const auto started = Clock::now();
  const ServerConfig config = m.config->copy();
  auto spawn_error = [&](const ServerError& e) {
    return ServerError::runtime_error("Failed to spawn worker " + std::to_string(id) + ": " +
                                      (e.kind() == ServerError::Kind::IoError && e.os_errno() != 0
                                           ? os_error_text(e.os_errno())
                                           : e.to_string()));
  };
  auto argv = self_launch_prefix();
  if (!argv) return fail(spawn_error(argv.error()));
  auto listener = slot_listener(m, id, config);
  if (!listener) return fail(listener.error());
  auto args = worker_arguments(config, id);
  argv->insert(argv->end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  SpawnOptions options;
  // The workers there will be once this one runs (those of a scale-up still to come included).
  const std::uint64_t count = std::max<std::uint64_t>(m.workers.size() + (m.workers.contains(id) ? 0 : 1),
                                                      resolved_worker_count(config));
  options.env = {{kMasterPidEnv, std::to_string(m.master_pid)},
                 {kListenFdEnv, std::to_string(*listener)},
                 {kWorkerCountEnv, std::to_string(count)}};
  for (auto& variable : worker_allocator_env(std::getenv(kMallocTunablesEnv)))
    options.env.push_back(std::move(variable));
  options.inherit_fds = {*listener};
  if (m.notices) {
    options.env.emplace_back(kNotifyFdEnv, std::to_string(m.notices->worker_end()));
    options.inherit_fds.push_back(m.notices->worker_end());
  }
  if (!m.log_socket.empty()) options.env.emplace_back(kLogSocketEnv, m.log_socket);
  auto pid = m.spawn(*argv, options);
  if (!pid) {
    // A socket that no process of the slot holds would queue connections nobody accepts.
    if (!m.workers.contains(id)) m.slots[id].listener.reset();
    return fail(spawn_error(pid.error()));
  }

  emit_log(m.log, LogLevel::Info, [&] {
    return master_prefix(m) + "Spawned worker " + std::to_string(id) + " with PID " + std::to_string(*pid);
  });
  WorkerEntry e;
  e.pid = static_cast<std::uint32_t>(*pid);
  e.started = started;
  e.child.emplace(*pid);
  e.id = id;
  e.restarts = restarts;
  m.workers.insert_or_assign(id, std::move(e));
  publish_worker_snapshot(m);
  return {};
}

Result<void> signal_worker(WorkerManager& m, std::uint32_t id, bool graceful) {
  auto it = m.workers.find(id);
  if (it == m.workers.end()) return fail(ServerError::runtime_error("Worker " + std::to_string(id) + " not found"));
  WorkerEntry& e = it->second;
  // A scale-down has chosen it: it is not to come back.
  if (e.retire) return fail(ServerError::runtime_error("Worker " + std::to_string(id) + " is being retired by a scale-down"));
  e.restart_pending = true;
  e.state = WorkerState::Stopping;
  // A process already collected is gone: the mark alone makes the monitor loop start it again.
  // One already told to go is on its way out.
  if (!signallable(e) || (graceful && e.end.told_to_go())) return {};
  // No successor accepts on the slot before this process has gone: it serves what is queued.
  if (auto r = detail::tell(e, graceful ? Told::Replaced : Told::Killed, kNoSuccessor); !r) {
    return fail(ServerError::runtime_error("Failed to signal worker " + std::to_string(id) + ": " +
                                           os_error_text(r.error().os_errno())));
  }
  return {};
}

Result<void> start_workers(WorkerManager& m, std::uint64_t n) {
  auto refuse = [&](const Result<void>& r) {
    m.defer_listen = false;
    emit_log(m.log, LogLevel::Error, [&] { return master_prefix(m) + r.error().to_string(); });
    shutdown_workers(m, true);
    return r;
  };
  m.defer_listen = true;
  for (std::uint64_t id = 0; id < n && !m.shutdown->load(); ++id) {
    if (auto r = spawn_worker(m, static_cast<std::uint32_t>(id)); !r) return refuse(r);
  }
  m.defer_listen = false;
  // Every worker is in the published rows now; from here on the port answers.
  for (auto& [id, slot] : m.slots) {
    if (!slot.listener || slot.listening) continue;
    if (auto r = start_listening(slot.listener.get(), slot.backlog); !r) return refuse(fail(r.error()));
    slot.listening = true;
  }
  return {};
}

void publish_worker_snapshot(WorkerManager& m) {
  std::vector<WorkerSnapshot> rows;
  rows.reserve(m.workers.size());
  for (const auto& [id, e] : m.workers) {
    rows.push_back(WorkerSnapshot{id, e.pid, std::string(to_string(e.state)), e.restarts,
                                  uptime_secs(e.started, Clock::now())});
  }
  m.snapshots->replace(std::move(rows));
}

namespace detail {

Result<void> tell(ChildProcess* child, ProcessEnd& end, Told what, int notice) {
  if (what <= end.told) return {};
  if (!end.told_to_go()) {
    end.since = Clock::now();
    end.first = what;
  }
  end.told = what;
  if (child == nullptr) return fail(ServerError::io_error(ESRCH));
  switch (what) {
    case Told::Replaced: return child->queue_signal(kReplaceSignal, notice);
    case Told::Stopped: return child->send_signal(SIGTERM);
    case Told::Killed: return child->send_signal(SIGKILL);
    case Told::Nothing: break;
  }
  return {};
}

std::size_t kill_overdue(WorkerManager& m) {
  const auto now = Clock::now();
  const auto limit = end_limit(m);
  std::size_t killed = 0;
  auto look = [&](std::uint32_t id, ChildProcess* child, ProcessEnd& end) {
    if (child == nullptr || (end.told != Told::Replaced && end.told != Told::Stopped) || now - end.since < limit) return;
    // One that has just ended is reaped as it is, not reported killed.
    if (auto status = child->try_wait(); !status || status->has_value()) return;
    const pid_t pid = child->pid();
    const std::string held = process_holdings(pid);
    if (!tell(child, end, Told::Killed)) return;
    end.overdue = true;
    ++killed;
    emit_log(m.log, LogLevel::Warn, [&] {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - end.since).count();
      return master_prefix(m) + "Worker " + std::to_string(id) + " (PID " + std::to_string(pid) +
             ") was forced to exit: still running " + std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) +
             " s after its " + (end.first == Told::Replaced ? "replace notice" : "stop") + " (worker_timeout: " + std::to_string(worker_timeout_of(m).count()) +
             " s), killed" + (held.empty() ? std::string() : "; it still held " + held);
    });
  };
  for (auto& [id, e] : m.workers) look(id, e.child ? &*e.child : nullptr, e.end);
  for (RetiringWorker& r : m.retiring) look(r.id, &r.child, r.end);
  return killed;
}

// A worker killed by a signal it was not sent to stop it (a crash in an extension: SIGSEGV,
// SIGABRT, SIGBUS) is an error, which the status text names; another unplanned exit is a warning.
void log_exit(const WorkerManager& m, std::uint32_t id, std::optional<std::uint32_t> pid, int raw, bool expected) {
  const std::string who =
      master_prefix(m) + "Worker " + std::to_string(id) + " (PID " + (pid ? std::to_string(*pid) : std::string("-1")) + ")";
  if (WIFEXITED(raw) && WEXITSTATUS(raw) == kForcedExitStatus) {
    // Neither a clean exit nor a crash: its requests were cut.
    emit_log(m.log, LogLevel::Warn, [&] {
      return who + " was forced to exit at the end of its stop's worker_timeout (" + exit_status_text(raw) + ")";
    });
    return;
  }
  const LogLevel level = is_planned_exit(raw) ? LogLevel::Info
                         : WIFSIGNALED(raw) && !expected ? LogLevel::Error
                                                         : LogLevel::Warn;
  emit_log(m.log, level, [&] { return who + " exited with status: " + exit_status_text(raw); });
}

void pause_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

}  // namespace detail

Result<void> monitor_workers(WorkerManager& m) {
  emit_log(m.log, LogLevel::Info, [&] { return master_prefix(m) + "Starting worker monitoring loop"; });
  while (!m.shutdown->load()) {
    for (auto& command : m.commands->take_all()) {
      CommandReply reply = run_master_command(m, command);
      command.reply.send(std::move(reply));
    }
    if (auto r = handle_notices(m); !r) return r;
    detail::expire_successors(m);
    detail::kill_overdue(m);
    if (auto r = reap_workers(m); !r) return r;
    reap_retiring(m);
    // After the reaping: the next slot's turn comes in the cycle the previous one's ends.
    if (auto r = detail::rolling_step(m); !r) {
      emit_log(m.log, LogLevel::Error, [&] { return master_prefix(m) + r.error().to_string(); });
    }
    publish_worker_snapshot(m);
    if (every_worker_failed(m)) {
      m.gave_up = true;
      const std::string cause = failure_cause(m);
      emit_log(m.log, LogLevel::Error, [&] {
        return master_prefix(m) + "All " + std::to_string(m.workers.size()) + " workers failed, shutting down: " + cause;
      });
      return fail(ServerError::runtime_error("All workers failed: " + cause));
    }
    pause_cycle(m);
  }
  shutdown_workers(m, true);
  return {};
}

}  // namespace mervane
