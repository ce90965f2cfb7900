// The 57 configuration keys in their fixed order, each bound to its ServerConfig member.
//
// This one table drives the flat and sectioned TOML layouts, the MERVANE_ environment overrides,
// the command-line options and the Python properties: code that needs "every key" iterates it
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

struct ConfigKey {
  std::string_view name;
  FieldRef field;
};

inline constexpr std::size_t kConfigKeyCount = 57;

#define MERVANE_KEY(name) ConfigKey{#name, &ServerConfig::name}
inline const std::array<ConfigKey, kConfigKeyCount> kConfigKeys = {{
    MERVANE_KEY(host),
    MERVANE_KEY(port),
    MERVANE_KEY(backlog),
    MERVANE_KEY(protocol),
    MERVANE_KEY(h2c_enabled),
    MERVANE_KEY(strict_http),
    MERVANE_KEY(workers),
    MERVANE_KEY(worker_class),
    MERVANE_KEY(worker_timeout),
    MERVANE_KEY(worker_mode),
    MERVANE_KEY(max_requests),
    MERVANE_KEY(max_requests_jitter),
    MERVANE_KEY(buffer_size),
    MERVANE_KEY(keepalive_timeout),
    MERVANE_KEY(max_connections),
    MERVANE_KEY(sync_handler_threads),
    MERVANE_KEY(sync_conn_queue_capacity),
    MERVANE_KEY(async_worker_threads),
    MERVANE_KEY(async_max_blocking_threads),
    MERVANE_KEY(app_module),
    MERVANE_KEY(app_callable),
    MERVANE_KEY(pythonpath),
    MERVANE_KEY(asgi_event_loop),
    MERVANE_KEY(asgi_event_loop_fallback),
    MERVANE_KEY(asgi_submit_timeout_ms),
    MERVANE_KEY(asgi_scheduler),
    MERVANE_KEY(asgi_max_inflight),
    MERVANE_KEY(asgi_send_pool_size),
    MERVANE_KEY(log_stdout),
    MERVANE_KEY(log_level),
    MERVANE_KEY(access_log_format),
    MERVANE_KEY(access_log),
    MERVANE_KEY(error_log),
    MERVANE_KEY(plugin_socket),
    MERVANE_KEY(plugin_auth_token),
    MERVANE_KEY(plugin_drop_policy),
    MERVANE_KEY(plugin_max_lagged_events),
    MERVANE_KEY(plugin_write_timeout_ms),
    MERVANE_KEY(plugin_bus_capacity),
    MERVANE_KEY(plugin_max_clients),
    MERVANE_KEY(plugin_subscribe_timeout_ms),
    MERVANE_KEY(plugin_auth_fail_window_secs),
    MERVANE_KEY(plugin_auth_fail_max_attempts),
    MERVANE_KEY(plugin_acl_mode),
    MERVANE_KEY(plugin_socket_mode),
    MERVANE_KEY(metrics_interval_ms),
    MERVANE_KEY(metrics_workers_enabled),
    MERVANE_KEY(metrics_os_enabled),
    MERVANE_KEY(metrics_percentiles_enabled),
    MERVANE_KEY(metrics_top_errors_limit),
    MERVANE_KEY(control_socket),
    MERVANE_KEY(control_auth_token),
    MERVANE_KEY(control_acl_mode),
    MERVANE_KEY(control_socket_mode),
    MERVANE_KEY(ssl_enabled),
    MERVANE_KEY(ssl_certfile),
    MERVANE_KEY(ssl_keyfile),
}};
#undef MERVANE_KEY

// The key named `name`, or nullptr.
const ConfigKey* find_config_key(std::string_view name) noexcept;

}  // namespace mervane
