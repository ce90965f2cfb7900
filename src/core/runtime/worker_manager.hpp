// WorkerManager: the master's table of worker processes and everything that changes it.
//
// The master never serves HTTP. It starts every worker as a separate process of this system (see
// self_launch.hpp) whose `run --worker-mode` command line carries the master's current
// configuration, with the listening socket of its worker id and the notice channel (see
// master_link.hpp), and then supervises the table from one thread:
//   - spawn_worker / signal_worker / restart_worker_gracefully / restart_worker_now /
//     publish_worker_snapshot: the primitives;
//   - monitor_workers: the loop that runs queued commands, advances a rolling restart, reaps exits,
//     starts exited workers again and publishes the snapshot rows, every 500 ms until shutdown. A
//     planned exit (status 0, a stop signal, or the end a stop's deadline forced) is never held
//     against a worker; a worker id is given up after ten crashes in a row, each within a minute
//     of the one before, and when every worker is given up the loop ends with the cause. Until a
//     worker of the server has accepted once, a worker that reports an error before it serves (an
//     application that cannot be loaded) is not started again: when every worker has failed so,
//     the server cannot start and the loop ends at once.
//   - replacing a worker while the server runs on (a graceful restart, a rolling restart, a worker
//     that announces its retirement at its request limit) never leaves the slot unserved: the
//     successor starts beside the running process on the slot's socket, and the running process
//     accepts until the successor says it does, then gets the replace notice (replace_notice.hpp)
//     and finishes its connections. A successor that cannot load the application, ends before it
//     accepts or does not accept within the successor limit (see MonitorTiming) is dropped, and
//     the process it was to replace keeps serving and keeps its slot: a bad deploy leaves the old
//     code serving. Its error is logged once at ERROR, a rolling restart stops there, and it is
//     not a crash of the slot: the crash-loop give-up applies only to a slot with no older
//     process left serving. A rolling restart hands over one slot at a time: it moves on once the
//     previous slot's old process has ended.
//   - a process told to go (the replace notice, SIGTERM) has worker_timeout from that word, as the
//     worker counts it itself (stop_timing.hpp): one still there a moment after is killed and
//     logged as forced, so that no deploy leaves a process behind (an application thread that
//     never ends keeps the interpreter from exiting).
//   - a slot has at most one process finishing its kept connections: when the slot is replaced
//     again, the one finishing before is told to stop (SIGTERM), and closes its idle connections
//     at once, so restarts in a row do not pile up processes.
//   - shutdown_workers: SIGTERM to every process not yet told to stop, those finishing after a
//     replacement included (they close their idle connections at once and keep the same
//     deadline), or SIGKILL; a graceful stop lets them finish the requests they have up to their
//     deadline (a second shutdown signal, `hurry`, cuts that short with SIGKILL to every process),
//     then SIGKILL. Commands that come meanwhile are answered at once.
//
// The master tells a process of its end in steps (Told), each at most once and only forwards:
// the replace notice, SIGTERM, SIGKILL. A worker takes its first SIGTERM as its stop and ignores
// the later ones, and the replace notice once; a process whose exit has been collected is never
// signalled again: its pid may already belong to an unrelated process.
//
// Thread-safety: a WorkerManager and its table belong to the thread that runs the master. The
// members `config`, `shutdown`, `snapshots` and `commands` are shared with other threads (the
// signal thread and the control server) and are thread-safe themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/server_config.hpp"
#include "core/error.hpp"
#include "core/logging/log_client.hpp"
#include "core/runtime/child_process.hpp"
#include "core/runtime/locked_config.hpp"
#include "core/runtime/master_link.hpp"
#include "core/runtime/master_command.hpp"
#include "core/runtime/self_launch.hpp"
#include "core/runtime/unique_fd.hpp"
#include "core/runtime/worker_snapshot.hpp"
#include "core/stop_timing.hpp"

namespace mervane {

using ShutdownFlag = std::shared_ptr<std::atomic<bool>>;

enum class WorkerState : std::uint8_t { Running, Stopping, Stopped, Failed };
// The state's name in snapshot rows: "running", "stopping", "stopped", "failed".
std::string_view to_string(WorkerState state) noexcept;

// The supervisor's clocks. The defaults are the production values; tests shorten them.
struct MonitorTiming {
  std::chrono::milliseconds cycle{500};           // pause between monitor cycles
  std::chrono::milliseconds shutdown_poll{100};   // poll interval of a graceful shutdown
  // How long a process told to go (the replace notice, SIGTERM) may take before it is killed;
  // absent: the configured worker_timeout (its deadline, which the worker keeps itself) and
  // kExitMargin.
  std::optional<std::chrono::milliseconds> graceful_limit;
  // A crash this long after the slot's previous one starts the count of crashes in a row over, so
  // a long-lived server is never given up on for crashes spread over its life.
  std::chrono::milliseconds crash_window{60000};
  // A successor that has not said it accepts this long after its start is taken for one that
  // cannot start; absent: the production value (see kMinSuccessorStart).
  std::optional<std::chrono::milliseconds> successor_limit{};
};

// A worker id is given up (state failed) at its tenth crash in a row.
inline constexpr std::uint32_t kMaxWorkerRestarts = 10;

// Whether a worker's exit was asked for: status 0 (the worker stopped by itself, for example at its
// request limit), kForcedExitStatus (a stop's deadline ended it) or death by one of the signals
// that stop a worker (SIGTERM, SIGINT, SIGQUIT). Any other exit is a crash. `raw` is a waitpid
// status.
bool is_planned_exit(int raw) noexcept;

// What the master has told a worker process of its end, in the order it may tell it: each step at
// most once and only forwards (see the header comment).
enum class Told : std::uint8_t {
  Nothing,   // it serves
  Replaced,  // the replace notice: it finishes its kept connections
  Stopped,   // SIGTERM: it closes its idle connections at once and finishes its requests
  Killed,    // SIGKILL
};

struct ProcessEnd {
  Told told = Told::Nothing;
  Told first = Told::Nothing;  // the first step it was told
  // When it was first told to go: its deadline, worker_timeout later, counts from here.
  std::chrono::steady_clock::time_point since{};
  bool overdue = false;  // killed for outliving its deadline
  bool told_to_go() const noexcept { return told != Told::Nothing; }
};

struct WorkerEntry {
  std::optional<std::uint32_t> pid;
  std::chrono::steady_clock::time_point started;
  std::optional<ChildProcess> child;
  std::uint32_t id = 0;
  // Crashes of this id that the monitor loop counted (not planned exits, requested restarts or
  // retirements), over the master's life.
  std::uint32_t restarts = 0;
  bool retire = false;           // chosen by a scale-down: removed at its exit
  bool restart_pending = false;  // a restart was requested: started again at its exit
  WorkerState state = WorkerState::Running;
  // The monitor loop has handled this entry's exit; it is not handled a second time.
  bool exit_reported = false;
  // The process reported an error that stopped it before it served.
  bool start_failed = false;
  // Failed before any worker of the server accepted: started again once one does.
  bool held = false;
  ProcessEnd end;  // what the master has told the process of its end
  // A successor killed for not accepting within the successor limit.
  bool late = false;
};

// What the master keeps of one worker id across the processes that serve it.
struct WorkerSlot {
  std::uint32_t crashes = 0;  // crashes in a row (see MonitorTiming::crash_window)
  std::chrono::steady_clock::time_point last_crash{};
  std::string last_exit;   // the exit status text of the latest crash
  std::string last_error;  // the latest error a worker of this id reported before it ended
  // The slot's listening socket, which every process of the slot inherits; bound for
  // `listen_address` ("host:port") and `backlog`, and closed when the slot fails or retires.
  UniqueFd listener;
  std::string listen_address;
  std::uint32_t backlog = 0;
  bool listening = false;  // bound and not yet listening while the server starts
};

// A retiring worker's process: it accepts until its successor does, then finishes its connections.
struct RetiringWorker {
  std::uint32_t id = 0;
  std::uint32_t pid = 0;
  ChildProcess child;
  // Until it is told to go it serves its slot, and it takes the slot back should its successor
  // fail.
  ProcessEnd end;
  std::chrono::steady_clock::time_point started{};
  std::uint32_t restarts = 0;
};

// What a stop had to force. The stop was graceful when nothing was.
struct StopSummary {
  std::size_t forced = 0;          // processes their deadline ended (their watchdog, or a kill)
  std::uint64_t cut_requests = 0;  // requests in flight the deadline cut, as the workers said
  bool killed = false;             // every process was killed at once (not graceful, or hurried)
  bool graceful() const noexcept { return !killed && forced == 0 && cut_requests == 0; }
};

struct WorkerManager {
  std::deque<std::uint32_t> rolling_queue;  // ids still awaiting a rolling restart
  SharedLockedConfig config;
  SharedLogHandle log;
  std::map<std::uint32_t, WorkerEntry> workers;
  std::map<std::uint32_t, WorkerSlot> slots;  // by worker id; dropped when a scale-down retires it
  std::vector<RetiringWorker> retiring;
  std::optional<NoticeChannel> notices;  // absent when it could not be opened
  std::vector<WorkerNotice> pending_notices;  // read, not yet acted on
  // The start failure reported last: the same failure of the next workers is not reported again,
  // until a worker starts.
  std::string reported_start_failure;
  bool gave_up = false;                  // every worker failed: the monitor loop ended with the cause
  std::optional<StopSummary> stopped;    // shutdown_workers has run
  std::uint64_t cut_requests = 0;        // requests the workers said their deadline cut, ever
  ShutdownFlag shutdown;
  // Set by a second shutdown signal: a graceful shutdown kills what is left at once. May be null.
  ShutdownFlag hurry;
  // Called once, on the monitor loop's thread, when a worker first reports that it accepts.
  std::function<void()> on_ready;
  bool ever_ready = false;  // some worker has reported that it accepts
  // While the server starts, the slots' sockets are bound but not made to listen (start_workers).
  bool defer_listen = false;
  SharedSnapshotList snapshots;
  SharedCommandQueue commands;
  std::int32_t master_pid = 0;
  // The master's log socket, handed to every worker as MERVANE_LOG_SOCKET; empty: the workers
  // inherit the master's environment as it is.
  std::string log_socket;
  MonitorTiming timing;
  // How a worker process is started (tests substitute a failing one).
  Result<pid_t> (*spawn)(const std::vector<std::string>& argv, const SpawnOptions& options) = spawn_process;
};

// A manager with an empty table, new snapshot list and command queue, and this process's pid.
WorkerManager new_worker_manager(SharedLockedConfig config, SharedLogHandle log, ShutdownFlag shutdown);

// The arguments of a worker after the launch prefix: "run", "--worker-id" with `id`,
// "--worker-mode", then one option for every setting of the configuration a worker uses (the keys
// marked `to_worker`, strict_http and the application among them), in the key table's order:
// "--name=value" for values ("--name" and "" for an empty one), "--name" or "--no-name" for
// switches, one "--pythonpath=" per entry, nothing for unset optional settings. With
// --worker-mode, `run` skips the MERVANE_ environment, so these arguments alone make the
// worker's configuration.
std::vector<std::string> worker_arguments(const ServerConfig& config, std::uint32_t id);

// Starts the worker process for `id` with the current configuration, records it (replacing any
// entry under `id`, whose process is left alone) with `restarts` as its count, and publishes the
// snapshot. The process inherits the slot's listening socket, bound first when the slot has none
// for the configured address, and the notice channel. Errors: those of bind_listen_socket; RuntimeError "Failed to spawn worker {id}: {system
// error}"; the table is then unchanged.
Result<void> spawn_worker(WorkerManager& m, std::uint32_t id, std::uint32_t restarts = 0);

// Marks worker `id` restart-pending and stopping and sends it the replace notice (graceful; no
// successor accepts until it has gone) or SIGKILL; a process already sent its stop gets no second
// notice. A worker whose exit was already collected is marked but not signalled: the monitor loop
// starts it again. Errors: RuntimeError "Worker {id} not found", "Failed to signal worker {id}:
// {error}".
Result<void> signal_worker(WorkerManager& m, std::uint32_t id, bool graceful);

// Restarts worker `id` without leaving its port unserved: its successor starts at once on the
// slot's socket, and the running process accepts until the successor says that it does, then gets
// the replace notice and finishes its requests; should the successor fail, it serves on. A worker
// whose process is gone (failed) is started again at once. Without the notice channel it is
// signal_worker (graceful). Errors: those of signal_worker and spawn_worker (the running process
// then serves on).
Result<void> restart_worker_gracefully(WorkerManager& m, std::uint32_t id);

// Restarts worker `id` at once: the successor is started, then the process (and any older one
// still serving the slot) gets SIGKILL. A worker whose process is gone is started again at once.
// Errors: those of spawn_worker (nothing is stopped then).
Result<void> restart_worker_now(WorkerManager& m, std::uint32_t id);

// Spawns workers 0 to n-1 in order, stopping early once the shutdown flag is set, and then makes
// their sockets listen: the port answers only once every worker is in the table and in the
// published rows. When a spawn fails (or a socket cannot listen), the workers already started
// are shut down (gracefully) before its error is returned, so a server that could not start
// leaves no process behind.
Result<void> start_workers(WorkerManager& m, std::uint64_t n);

// Rebuilds the published rows from the table.
void publish_worker_snapshot(WorkerManager& m);

// Sets the shutdown flag and stops every process: when `graceful`, SIGTERM to each one not sent it
// yet (a worker finishing after a replacement included: it closes its idle connections at once
// and keeps its deadline), then a wait for their exits, each killed once its deadline and the
// exit margin have passed (see MonitorTiming::graceful_limit; every one at once when `hurry` is
// set); else SIGKILL and a blocking wait at once. A worker with nothing in flight exits at once.
// Problems are logged, and a summary line says whether the stop was graceful. It never fails;
// later calls log nothing and return the first call's summary.
StopSummary shutdown_workers(WorkerManager& m, bool graceful);

// Runs one queued command: answers it on its reply channel as soon as it is accepted, then
// carries it out (a graceful shutdown waits for the workers after its answer). A scale-up, a
// restart and a reload answer once their first worker is spawned, and with the spawn's error when
// it fails (the rest is then not started). Returns the answer.
CommandReply run_master_command(WorkerManager& m, MasterCommand& command);

// The monitor loop; see the header comment. Returns once the shutdown flag is seen at the end of a
// cycle, after a graceful shutdown_workers. Errors, returned at once without shutting the workers
// down: the spawn error when a worker cannot be started again; RuntimeError "All workers failed:
// {cause}" once every worker id is given up (the cause is the error the last of them reported, or
// its exit status; `gave_up` is then set and the ERROR line naming it already logged).
// A ScaleTo above the larger of kHighWorkerCount and the configured count is refused ("Cannot
// scale to {n} workers: ..."), and a scale-up stops early once the shutdown flag is set.
Result<void> monitor_workers(WorkerManager& m);

}  // namespace mervane
