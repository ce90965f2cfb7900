// The logger daemon: a process of its own that reads `LogEvent` records from the master and the
// workers over the log socket and writes the error log, the access log and standard output.
//
// The `logger-daemon` command parses its options into LoggerDaemonSettings and calls
// run_logger_daemon, which runs every task of the daemon on one thread and returns only on failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/config/server_config.hpp"
#include "core/error.hpp"

namespace mervane {

// Everything the daemon is given. Each field but `socket` carries the ServerConfig key of the same
// name; the defaults are those of the `logger-daemon` command line. No field is validated before
// run_logger_daemon: it checks and normalises what it needs itself.
struct LoggerDaemonSettings {
  std::string socket{kDefaultLogSocket};  // path of the log socket; a stale file there is replaced
  std::optional<std::string> access_log;
  std::optional<std::string> error_log;
  std::string access_log_format{kDefaultAccessLogFormat};
  bool log_stdout = false;

  // Event bus (absent plugin_socket: no event bus).
  std::optional<std::string> plugin_socket;
  std::optional<std::string> plugin_auth_token;
  std::string plugin_drop_policy = "drop_oldest";  // "drop_oldest" or "disconnect", any case
  std::uint64_t plugin_max_lagged_events = 2048;
  std::uint64_t plugin_write_timeout_ms = 500;
  std::uint64_t plugin_bus_capacity = 8192;
  std::uint64_t plugin_max_clients = 1024;
  std::uint64_t plugin_subscribe_timeout_ms = 5000;
  std::uint64_t plugin_auth_fail_window_secs = 60;
  std::uint64_t plugin_auth_fail_max_attempts = 10;
  std::string plugin_acl_mode = "same_user";  // "off" or "same_user", any case
  std::uint32_t plugin_socket_mode = 0660;    // only the low nine bits are applied

  // Metrics.
  std::uint64_t metrics_interval_ms = 5000;
  bool metrics_workers_enabled = true;
  bool metrics_os_enabled = false;
  bool metrics_percentiles_enabled = false;
  std::uint64_t metrics_top_errors_limit = 5;

  friend bool operator==(const LoggerDaemonSettings&, const LoggerDaemonSettings&) = default;
};

// The environment variable in which `run` hands the daemon it starts the master's pid. A daemon
// that finds a pid there outlives that master and its workers: a stop signal (SIGTERM, SIGINT,
// SIGHUP) is ignored while the master runs, since a signal to the whole process group or service
// reaches the daemon together with workers that go on sending records while they drain. Once the
// master is gone the daemon reads its log connections to their end (their writers, the workers,
// end soon after their master), for at most kLoggerWorkerTimeoutEnv's seconds and a margin,
// writes out what it holds and ends as on SIGTERM; so no run leaves a daemon behind. A daemon
// started without it (by hand) runs until it is stopped.
inline constexpr const char* kLoggerMasterPidEnv = "MERVANE_LOGGER_MASTER_PID";

// The master's worker_timeout, in seconds: how long its workers may go on after the master is
// gone, so how long its daemon waits for their records then (the default worker_timeout when
// absent).
inline constexpr const char* kLoggerWorkerTimeoutEnv = "MERVANE_LOGGER_WORKER_TIMEOUT";

// The environment variable that names the write end of a pipe the daemon inherits: once every
// socket it serves accepts, it writes "R" there and closes it, so that its master starts the
// workers (and opens the port) only then. A variable that names no pipe is passed over.
inline constexpr const char* kLoggerReadyFdEnv = "MERVANE_LOGGER_READY_FD";

// Runs the logger daemon on the calling thread (it builds its own single-threaded runtime) until it
// fails or is stopped; it never returns success. Each socket accepts from the moment its path
// exists (see core/unix_listener.hpp). A stop (SIGTERM, SIGINT or SIGHUP without a master, or the
// master gone) reads what the log connections still deliver before the lines are written out
// and the process ends by that signal (SIGTERM for a master gone): at a signal until they are
// closed or quiet for 200 ms, at most 2 s. The log socket is created owner-only (0600) and
// removed again when the daemon ends, unless another daemon has bound that path since. Errors,
// all RuntimeError:
//   "Logger bind error: {}"                       the log socket cannot be bound
//   "Invalid plugin_drop_policy '{}': expected 'drop_oldest' or 'disconnect'"
//   "Invalid plugin_acl_mode '{}': expected 'off' or 'same_user'"
//   "Plugin IPC bind error: {}"                   the event-bus socket cannot be bound
//   "Failed to set plugin socket permissions ({}) on {}: {}"
//   "Logger accept error: {}"                     accepting on the log socket failed
// Log files that cannot be opened or written do not stop it: their lines are lost and counted,
// and the count is reported at most once a second on the error log, or on standard error (see
// LogCollector); opening and writing are tried again at every write.
Result<void> run_logger_daemon(const LoggerDaemonSettings& settings);

}  // namespace mervane
