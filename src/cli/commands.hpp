// Typed command records: one variant per subcommand, one field per argument.
//
// commands_from_matches moves each value out of the parse matches by its argument id; it
// interprets nothing (flag pairs of `run` stay two booleans; defaults come from the definitions),
// except that each logger-daemon metrics switch is resolved from its two flags.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/cli_command.hpp"
#include "core/logging/daemon.hpp"

namespace mervane::cli {

struct RunArgs {
  std::optional<std::string> app;
  std::optional<std::string> app_module;
  std::optional<std::string> app_callable;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::uint32_t> backlog;
  std::optional<std::string> protocol;
  bool h2c = false;
  bool no_h2c = false;
  bool strict_http = false;
  bool no_strict_http = false;
  std::optional<std::uint64_t> workers;
  std::optional<std::string> worker_class;
  std::optional<std::uint32_t> worker_id;
  std::optional<std::uint64_t> timeout;
  std::optional<std::uint64_t> max_requests;
  std::optional<std::uint64_t> max_requests_jitter;
  std::optional<std::uint64_t> buffer_size;
  std::optional<std::uint64_t> keepalive;
  std::optional<std::uint64_t> max_connections;
  std::optional<std::uint64_t> sync_handler_threads;
  std::optional<std::uint64_t> sync_conn_queue_capacity;
  std::optional<std::uint64_t> async_worker_threads;
  std::optional<std::uint64_t> async_max_blocking_threads;
  std::vector<std::string> pythonpath;
  std::optional<std::string> asgi_event_loop;
  bool asgi_event_loop_fallback = false;
  bool no_asgi_event_loop_fallback = false;
  std::optional<std::uint64_t> asgi_submit_timeout_ms;
  std::optional<std::string> asgi_scheduler;
  std::optional<std::uint64_t> asgi_max_inflight;
  std::optional<std::uint64_t> asgi_send_pool_size;
  bool worker_mode = false;
  std::optional<std::string> config;  // a path: bytes as given
  bool log_stdout = false;
  bool no_log_stdout = false;
  std::optional<std::string> log_level;
  std::optional<std::string> access_log_format;
  std::optional<std::string> access_log;
  std::optional<std::string> error_log;
  std::optional<std::string> plugin_socket;
  std::optional<std::string> plugin_auth_token;
  std::optional<std::string> plugin_drop_policy;
  std::optional<std::uint64_t> plugin_max_lagged_events;
  std::optional<std::uint64_t> plugin_write_timeout_ms;
  std::optional<std::uint64_t> plugin_bus_capacity;
  std::optional<std::uint64_t> plugin_max_clients;
  std::optional<std::uint64_t> plugin_subscribe_timeout_ms;
  std::optional<std::uint64_t> plugin_auth_fail_window_secs;
  std::optional<std::uint64_t> plugin_auth_fail_max_attempts;
  std::optional<std::string> plugin_acl_mode;
  std::optional<std::uint32_t> plugin_socket_mode;
  std::optional<std::uint64_t> metrics_interval_ms;
  bool metrics_workers_enabled = false;
  bool no_metrics_workers_enabled = false;
  bool metrics_os_enabled = false;
  bool no_metrics_os_enabled = false;
  bool metrics_percentiles_enabled = false;
  bool no_metrics_percentiles_enabled = false;
  std::optional<std::uint64_t> metrics_top_errors_limit;
  std::optional<std::string> control_socket;
  std::optional<std::string> control_auth_token;
  std::optional<std::string> control_acl_mode;
  std::optional<std::uint32_t> control_socket_mode;
  bool ssl_enabled = false;
  bool no_ssl_enabled = false;
  std::optional<std::string> ssl_certfile;
  std::optional<std::string> ssl_keyfile;
  bool daemon = false;
  std::optional<std::string> pid;  // a path
  std::optional<std::uint32_t> daemon_child;  // the start-up report descriptor of a daemon copy
};

struct InitArgs {
  std::string project_type;
  std::string output;
  bool force = false;
};

struct ConfigShow {
  std::string config;
};
struct ConfigValidate {
  std::string config;
};
using ConfigCommands = std::variant<ConfigShow, ConfigValidate>;

struct StatusArgs {
  std::optional<std::string> pid;
  bool verbose = false;
};
struct RestartArgs {
  std::optional<std::string> pid;
  bool graceful = false;
};
struct StopArgs {
  std::optional<std::string> pid;
  bool force = false;
};
struct CheckArgs {
  std::string config;
};

// The daemon's own settings record: the command line carries exactly its fields.
struct LoggerDaemonArgs : LoggerDaemonSettings {
  // The event-bus token comes on standard input (take_handed_secrets), not as an option.
  bool secrets_stdin = false;
};

// The variants in dispatch order.
using Commands = std::variant<RunArgs, InitArgs, ConfigCommands, StatusArgs, RestartArgs, StopArgs,
                              CheckArgs, LoggerDaemonArgs>;

// A refusal of the conversion; reported like a parse usage error (status 2).
struct UsageErrorText {
  std::string message;
};

// Takes the chosen subcommand and its values out of `matches`. Fails with "a subcommand is required
// but one was not provided", "the subcommand '{}' wasn't recognized" or "the following required
// argument was not provided: {id}"; with the definitions as built none of these can occur.
std::expected<Commands, UsageErrorText> commands_from_matches(Matches& matches);
std::expected<ConfigCommands, UsageErrorText> config_commands_from_matches(Matches& matches);

}  // namespace mervane::cli
