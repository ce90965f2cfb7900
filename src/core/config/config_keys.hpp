// The 57 configuration keys in their fixed order, each bound to its ServerConfig member.
//
// This one table drives the flat and sectioned TOML layouts, the MERVANE_ environment overrides,
// the command-line options, the worker command line and the Python properties: code that needs "every key" iterates it
// and dispatches on the member's type with std::visit.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/config/server_config.hpp"

namespace mervane {

using FieldRef = std::variant<
    std::string ServerConfig::*,                 // text
    std::uint16_t ServerConfig::*,               // unsigned 16-bit
    std::uint32_t ServerConfig::*,               // unsigned 32-bit
    std::uint64_t ServerConfig::*,               // unsigned 64-bit
    bool ServerConfig::*,                        // boolean
    std::optional<std::uint64_t> ServerConfig::*,  // optional unsigned 64-bit
    std::optional<std::string> ServerConfig::*,  // optional text
    std::vector<std::string> ServerConfig::*,    // list of text
    WorkerClass ServerConfig::*,
    ProtocolType ServerConfig::*>;

// The table of the sectioned file that holds a key.
enum class ConfigSection : std::uint8_t { Server, Workers, Performance, App, Logging, Control, Ssl };
inline constexpr std::size_t kConfigSectionCount = 7;

// What the flat layout does when a key is absent.
enum class FlatAbsent : std::uint8_t {
  Required,   // "missing field `{}`"
  Defaulted,  // takes the core default
  Unset,      // an optional key stays unset
};

// How a MERVANE_ variable's value sets a key.
enum class EnvRule : std::uint8_t {
  None,        // not settable from the environment
  Text,        // stored as given, empty included
  NonBlank,    // stored unless blank
  Number,      // optional "+", ASCII digits, fitting the field's width
  Boolean,     // "1", "on", "yes", "true" (any case) is true, anything else false
  Worker,      // parse_worker_class
  SocketMode,  // leading "0o"s dropped, then base 8
};

struct ConfigKey {
  std::string_view name;
  FieldRef field;
  ConfigSection section;      // table in the sectioned layout
  std::string_view file_key;  // key name inside that table
  FlatAbsent flat_absent;
  EnvRule env;
  std::uint8_t env_order;  // position among the MERVANE_ variables (1-based), 0 when none
  bool trimmed;            // sectioned layout: trimmed, and blank means unset
  std::string_view option;  // long name of the `run` option that sets it, without the dashes
  // Carried on every worker's command line. The worker reads its whole configuration from there
  // (it skips the environment), so every key a worker uses is carried; the others (the worker
  // count, the control settings and the event-bus settings but the socket, tokens among them,
  // which a command line would show to every local user) are not.
  bool to_worker;
};

inline constexpr std::size_t kConfigKeyCount = 57;

// name, section, key in the section, flat-layout absence, env rule, env order, trimmed, option,
// carried to workers.
#define MERVANE_KEY(name, section, file_key, absent, env, env_order, trimmed, option, to_worker) \
  ConfigKey {                                                                                    \
    #name, &ServerConfig::name, ConfigSection::section, #file_key, FlatAbsent::absent,           \
        EnvRule::env, env_order, trimmed, option, to_worker                                      \
  }
inline const std::array<ConfigKey, kConfigKeyCount> kConfigKeys = {{
    MERVANE_KEY(host, Server, host, Required, Text, 1, false, "host", true),
    MERVANE_KEY(port, Server, port, Required, Number, 2, false, "port", true),
    MERVANE_KEY(backlog, Server, backlog, Required, None, 0, false, "backlog", true),
    MERVANE_KEY(protocol, Server, protocol, Required, None, 0, false, "protocol", true),
    MERVANE_KEY(h2c_enabled, Server, h2c_enabled, Defaulted, Boolean, 3, false, "h2c", true),
    MERVANE_KEY(strict_http, Server, strict_http, Defaulted, Boolean, 4, false, "strict-http", true),
    MERVANE_KEY(workers, Workers, count, Unset, Number, 5, false, "workers", false),
    MERVANE_KEY(worker_class, Workers, class, Required, Worker, 6, false, "worker-class", true),
    MERVANE_KEY(worker_timeout, Workers, timeout, Required, None, 0, false, "timeout", true),
    MERVANE_KEY(worker_mode, Server, worker_mode, Required, None, 0, false, "worker-mode", false),
    MERVANE_KEY(max_requests, Workers, max_requests, Unset, None, 0, false, "max-requests", true),
    MERVANE_KEY(max_requests_jitter, Workers, max_requests_jitter, Unset, None, 0, false, "max-requests-jitter", true),
    MERVANE_KEY(buffer_size, Performance, buffer_size, Required, None, 0, false, "buffer-size", true),
    MERVANE_KEY(keepalive_timeout, Performance, keepalive_timeout, Required, None, 0, false, "keepalive", true),
    MERVANE_KEY(max_connections, Performance, max_connections, Required, None, 0, false, "max-connections", true),
    MERVANE_KEY(sync_handler_threads, Performance, sync_handler_threads, Defaulted, None, 0, false, "sync-handler-threads", true),
    MERVANE_KEY(sync_conn_queue_capacity, Performance, sync_conn_queue_capacity, Defaulted, None, 0, false, "sync-conn-queue-capacity", true),
    MERVANE_KEY(async_worker_threads, Performance, async_worker_threads, Defaulted, None, 0, false, "async-worker-threads", true),
    MERVANE_KEY(async_max_blocking_threads, Performance, async_max_blocking_threads, Defaulted, None, 0, false, "async-max-blocking-threads", true),
    MERVANE_KEY(app_module, App, module, Required, None, 0, false, "app-module", true),
    MERVANE_KEY(app_callable, App, callable, Required, None, 0, false, "app-callable", true),
    MERVANE_KEY(pythonpath, App, pythonpath, Required, None, 0, false, "pythonpath", true),
    MERVANE_KEY(asgi_event_loop, App, asgi_event_loop, Required, NonBlank, 8, false, "asgi-event-loop", true),
    MERVANE_KEY(asgi_event_loop_fallback, App, asgi_event_loop_fallback, Required, Boolean, 9, false, "asgi-event-loop-fallback", true),
    MERVANE_KEY(asgi_submit_timeout_ms, App, asgi_submit_timeout_ms, Required, Number, 10, false, "asgi-submit-timeout-ms", true),
    MERVANE_KEY(asgi_scheduler, App, asgi_scheduler, Defaulted, NonBlank, 11, false, "asgi-scheduler", true),
    MERVANE_KEY(asgi_max_inflight, App, asgi_max_inflight, Defaulted, Number, 12, false, "asgi-max-inflight", true),
    MERVANE_KEY(asgi_send_pool_size, App, asgi_send_pool_size, Defaulted, Number, 13, false, "asgi-send-pool-size", true),
    MERVANE_KEY(log_stdout, Logging, log_stdout, Required, None, 0, false, "log-stdout", true),
    MERVANE_KEY(log_level, Logging, level, Required, Text, 7, false, "log-level", true),
    MERVANE_KEY(access_log_format, Logging, format, Required, None, 0, false, "access-log-format", true),
    MERVANE_KEY(access_log, Logging, access_log, Unset, None, 0, true, "access-log", true),
    MERVANE_KEY(error_log, Logging, error_log, Unset, None, 0, true, "error-log", true),
    MERVANE_KEY(plugin_socket, Logging, plugin_socket, Unset, NonBlank, 14, true, "plugin-socket", true),
    MERVANE_KEY(plugin_auth_token, Logging, plugin_auth_token, Unset, NonBlank, 15, true, "plugin-auth-token", false),
    MERVANE_KEY(plugin_drop_policy, Logging, plugin_drop_policy, Required, NonBlank, 16, false, "plugin-drop-policy", false),
    MERVANE_KEY(plugin_max_lagged_events, Logging, plugin_max_lagged_events, Required, Number, 17, false, "plugin-max-lagged-events", false),
    MERVANE_KEY(plugin_write_timeout_ms, Logging, plugin_write_timeout_ms, Required, Number, 18, false, "plugin-write-timeout-ms", false),
    MERVANE_KEY(plugin_bus_capacity, Logging, plugin_bus_capacity, Required, Number, 19, false, "plugin-bus-capacity", false),
    MERVANE_KEY(plugin_max_clients, Logging, plugin_max_clients, Required, Number, 20, false, "plugin-max-clients", false),
    MERVANE_KEY(plugin_subscribe_timeout_ms, Logging, plugin_subscribe_timeout_ms, Required, Number, 21, false, "plugin-subscribe-timeout-ms", false),
    MERVANE_KEY(plugin_auth_fail_window_secs, Logging, plugin_auth_fail_window_secs, Required, Number, 22, false, "plugin-auth-fail-window-secs", false),
    MERVANE_KEY(plugin_auth_fail_max_attempts, Logging, plugin_auth_fail_max_attempts, Required, Number, 23, false, "plugin-auth-fail-max-attempts", false),
    MERVANE_KEY(plugin_acl_mode, Logging, plugin_acl_mode, Required, NonBlank, 24, false, "plugin-acl-mode", false),
    MERVANE_KEY(plugin_socket_mode, Logging, plugin_socket_mode, Required, SocketMode, 25, false, "plugin-socket-mode", false),
    MERVANE_KEY(metrics_interval_ms, Logging, metrics_interval_ms, Required, Number, 26, false, "metrics-interval-ms", true),
    MERVANE_KEY(metrics_workers_enabled, Logging, metrics_workers_enabled, Required, Boolean, 27, false, "metrics-workers-enabled", true),
    MERVANE_KEY(metrics_os_enabled, Logging, metrics_os_enabled, Required, Boolean, 28, false, "metrics-os-enabled", true),
    MERVANE_KEY(metrics_percentiles_enabled, Logging, metrics_percentiles_enabled, Required, Boolean, 29, false, "metrics-percentiles-enabled", true),
    MERVANE_KEY(metrics_top_errors_limit, Logging, metrics_top_errors_limit, Required, Number, 30, false, "metrics-top-errors-limit", true),
    MERVANE_KEY(control_socket, Control, socket, Unset, NonBlank, 31, true, "control-socket", false),
    MERVANE_KEY(control_auth_token, Control, auth_token, Unset, NonBlank, 32, true, "control-auth-token", false),
    MERVANE_KEY(control_acl_mode, Control, acl_mode, Required, NonBlank, 33, false, "control-acl-mode", false),
    MERVANE_KEY(control_socket_mode, Control, socket_mode, Required, SocketMode, 34, false, "control-socket-mode", false),
    MERVANE_KEY(ssl_enabled, Ssl, enabled, Required, None, 0, false, "ssl-enabled", true),
    MERVANE_KEY(ssl_certfile, Ssl, certfile, Unset, None, 0, false, "ssl-certfile", true),
    MERVANE_KEY(ssl_keyfile, Ssl, keyfile, Unset, None, 0, false, "ssl-keyfile", true),
}};
#undef MERVANE_KEY

// Table names of the sectioned layout, and the record name its reader's messages use for each.
inline constexpr std::array<std::string_view, kConfigSectionCount> kConfigSectionNames = {
    "server", "workers", "performance", "app", "logging", "control", "ssl"};
inline constexpr std::array<std::string_view, kConfigSectionCount> kConfigSectionRecords = {
    "ServerSection", "WorkersSection", "PerformanceSection", "AppSection",
    "LoggingSection", "ControlSection", "SslSection"};

// The key named `name`, or nullptr.
const ConfigKey* find_config_key(std::string_view name) noexcept;

// Whether `key` holds a secret (kSecretFields).
bool is_secret_key(const ConfigKey& key) noexcept;
// Whether a key of either TOML layout named `name` (a flat key, or a key inside a table of the
// sectioned layout) holds a secret: a reader's messages must not show its value.
bool names_secret_key(std::string_view name) noexcept;

}  // namespace mervane
