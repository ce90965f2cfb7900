// ServerConfig: the one flat record holding every setting of the server, its enumerations, the
// log level parser and the usable-CPU count the defaults rely on.
//
// A ServerConfig value has no lock: share it read-only through std::shared_ptr<const ServerConfig>
// (SharedConfig); the master keeps its replaceable copy behind its own mutex.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace mervane {

enum class WorkerClass : std::uint8_t { Sync = 0, Async = 1 };
enum class ProtocolType : std::uint8_t { Wsgi = 0, Asgi = 1 };
enum class LogLevel : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view to_string(WorkerClass c) noexcept;   // "sync" / "async"
std::string_view to_string(ProtocolType p) noexcept;  // "wsgi" / "asgi"
std::string_view to_string(LogLevel l) noexcept;      // "TRACE" ... "ERROR"

inline constexpr std::string_view kDefaultAccessLogFormat =
    R"(%(h)s %(l)s %(u)s %(t)s "%(r)s" %(s)s %(b)s)";
inline constexpr std::string_view kDefaultControlSocket = "/tmp/mervane-control.sock";
// The log socket unless MERVANE_LOG_SOCKET names one; the master of `run`, which starts a logger
// daemon of its own, derives a socket of its own from its pid instead (master_log_socket_path).
inline constexpr std::string_view kDefaultLogSocket = "/tmp/mervane-logger.sock";

struct ServerConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8000;
  std::uint32_t backlog = 2048;
  ProtocolType protocol = ProtocolType::Wsgi;
  bool h2c_enabled = false;
  bool strict_http = false;
  std::optional<std::uint64_t> workers;
  WorkerClass worker_class = WorkerClass::Sync;
  std::uint64_t worker_timeout = 30;
  bool worker_mode = false;
  std::optional<std::uint64_t> max_requests;
  std::optional<std::uint64_t> max_requests_jitter;
  std::uint64_t buffer_size = 4096;
  std::uint64_t keepalive_timeout = 5;
  std::uint64_t max_connections = 2048;
  std::uint64_t sync_handler_threads = 4;  // default_server_config() derives it from the CPU count
  std::uint64_t sync_conn_queue_capacity = 4096;
  std::uint64_t async_worker_threads = 4;
  std::uint64_t async_max_blocking_threads = 100;
  std::string app_module = "app";
  std::string app_callable = "application";
  std::vector<std::string> pythonpath;
  std::string asgi_event_loop = "asyncio";
  bool asgi_event_loop_fallback = true;
  std::uint64_t asgi_submit_timeout_ms = 30000;
  std::string asgi_scheduler = "task";
  std::uint64_t asgi_max_inflight = 256;
  std::uint64_t asgi_send_pool_size = 4096;
  bool log_stdout = false;
  std::string log_level = "INFO";
  std::string access_log_format{kDefaultAccessLogFormat};
  std::optional<std::string> access_log;
  std::optional<std::string> error_log;
  std::optional<std::string> plugin_socket;
  std::optional<std::string> plugin_auth_token;
  std::string plugin_drop_policy = "drop_oldest";
  std::uint64_t plugin_max_lagged_events = 2048;
  std::uint64_t plugin_write_timeout_ms = 500;
  std::uint64_t plugin_bus_capacity = 8192;
  std::uint64_t plugin_max_clients = 1024;
  std::uint64_t plugin_subscribe_timeout_ms = 5000;
  std::uint64_t plugin_auth_fail_window_secs = 60;
  std::uint64_t plugin_auth_fail_max_attempts = 10;
  std::string plugin_acl_mode = "same_user";
  std::uint32_t plugin_socket_mode = 0660;
  std::uint64_t metrics_interval_ms = 5000;
  bool metrics_workers_enabled = true;
  bool metrics_os_enabled = false;
  bool metrics_percentiles_enabled = false;
  std::uint64_t metrics_top_errors_limit = 5;
  std::optional<std::string> control_socket{std::string(kDefaultControlSocket)};
  std::optional<std::string> control_auth_token;
  std::string control_acl_mode = "same_user";
  std::uint32_t control_socket_mode = 0660;
  // Not a configuration key: the file this configuration was loaded from, when known.
  std::optional<std::string> config_path;
  bool ssl_enabled = false;
  std::optional<std::string> ssl_certfile;
  std::optional<std::string> ssl_keyfile;

  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

using SharedConfig = std::shared_ptr<const ServerConfig>;

// The core defaults; sync_handler_threads is usable_cpu_count() clamped to 2..8.
ServerConfig default_server_config();
// Deep copy (a ServerConfig owns all its data, so this is a plain copy; named for call sites).
inline ServerConfig clone_server_config(const ServerConfig& c) { return c; }

// Case-insensitive (full Unicode lower-casing). Unknown: InvalidWorkerClass with the lower-cased text.
Result<WorkerClass> parse_worker_class(std::string_view text);
// Case-insensitive. Unknown: ConfigError "Unknown protocol type: {}" with the text as given.
Result<ProtocolType> parse_protocol(std::string_view text);
// Case-insensitive (full Unicode upper-casing); anything unknown, the empty text included, is Info.
LogLevel parse_log_level(std::string_view text);

// "Logging active": whether a process ships log records and whether `run` starts the logger
// daemon. One predicate for both, so that e.g. an error log alone is still written.
bool logging_active(const ServerConfig& c);

// A log path, socket or auth token as a configuration file gives it: trimmed, and blank means none.
std::optional<std::string> trimmed_or_none(std::string_view text);

// The secrets among the settings: the auth tokens of the event bus and of the control socket.
// Whoever holds a token may read the server's events or stop it, so no view of a configuration
// shows one (each reads kSecretMask instead), no command line carries one (every local user reads
// command lines), and a file that holds one is readable by its owner alone.
inline constexpr std::array<std::optional<std::string> ServerConfig::*, 2> kSecretFields = {
    &ServerConfig::plugin_auth_token, &ServerConfig::control_auth_token};
inline constexpr std::string_view kSecretMask = "***";

// Whether any secret of `config` is set.
bool holds_secret(const ServerConfig& config) noexcept;
// `config` with every secret that is set replaced by kSecretMask: the form every view shows.
ServerConfig with_secrets_masked(ServerConfig config);

// Number of CPUs this process may use: the control-group CPU quota (rounded up, capped at the
// affinity count), else the affinity mask, else the online processors (at least 1). The quota is
// read once per process, the affinity mask at every call.
std::uint64_t usable_cpu_count();

// The workers a master runs: `workers`, or one per usable CPU when it is unset.
std::uint64_t resolved_worker_count(const ServerConfig& c);

// The same computation over injectable sources, for tests. `proc_root` replaces "/" when reading
// /proc/self/cgroup, /proc/self/mountinfo and the cgroup files; `affinity_count` replaces the
// affinity mask lookup (0 = unreadable); `online_count` replaces sysconf.
struct CpuCountSources {
  std::filesystem::path proc_root = "/";
  std::uint64_t affinity_count = 0;
  std::int64_t online_count = 1;
};
std::uint64_t compute_usable_cpu_count(const CpuCountSources& src);

}  // namespace mervane
