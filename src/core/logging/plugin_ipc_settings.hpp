// The event-bus settings as the logger daemon checks and normalises them at start.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/logging/daemon.hpp"

namespace mervane {

// What happens to a subscriber that falls too far behind the event stream.
enum class PluginDropPolicy : std::uint8_t { DropOldest, Disconnect };

struct PluginIpcSettings {
  std::optional<std::string> auth_token;
  PluginDropPolicy drop_policy = PluginDropPolicy::DropOldest;
  std::uint64_t max_lagged_events = 2048;
  std::chrono::milliseconds write_timeout{500};
  std::chrono::milliseconds subscribe_timeout{5000};
  std::uint64_t auth_fail_window_secs = 60;
  std::uint64_t auth_fail_max_attempts = 10;
  bool acl_same_user = true;  // only subscribers running as the daemon's user are served
  // Slots of the broadcast queue (a power of two) and the subscribers served at once.
  std::uint64_t bus_capacity = 8192;
  std::uint64_t max_clients = 1024;
  // The heartbeat announced in the Subscribed frame: a Ping every interval, and a subscriber that
  // sends no Pong for longer than the time-out is dropped. Fixed for the daemon; tests shorten them.
  std::chrono::milliseconds ping_interval{15000};
  std::chrono::milliseconds heartbeat_timeout{45000};
};

// Upper bounds past which the bus cannot be built; refused at start rather than failing later.
inline constexpr std::uint64_t kMaxPluginBusCapacity = std::uint64_t{1} << 24;
inline constexpr std::uint64_t kMaxPluginClients = (std::uint64_t{1} << 61) - 1;

// Lower-cases and checks the drop policy and the ACL mode, raises each count and time-out of 0 to
// 1 and rounds the bus capacity up to a power of two. Errors (RuntimeError), checked in this order:
//   "Invalid plugin_drop_policy '{}': expected 'drop_oldest' or 'disconnect'"
//   "Invalid plugin_acl_mode '{}': expected 'off' or 'same_user'"
//   "Invalid plugin_bus_capacity {}: expected at most 16777216"
//   "Invalid plugin_max_clients {}: expected at most 2305843009213693951"
// The quoted values are the lower-cased texts.
Result<PluginIpcSettings> normalize_plugin_settings(const LoggerDaemonSettings& settings);

}  // namespace mervane
