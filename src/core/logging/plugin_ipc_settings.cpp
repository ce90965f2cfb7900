/*
 * Turns the logger daemon's raw plugin settings into checked ones, in a single pass that stops at
 * the first bad value. Choices given as text are lower-cased and matched whole, zeros in counts
 * and time-outs become 1, and the two values with an upper bound are tested after that. The
 * heartbeat fields keep their defaults.
 */
#include "core/logging/plugin_ipc_settings.hpp"

#include <bit>

#include "core/text.hpp"

namespace mervane {

Result<PluginIpcSettings> normalize_plugin_settings(const LoggerDaemonSettings& s) {
  auto at_least_one = [](std::uint64_t v) { return v == 0 ? std::uint64_t{1} : v; };
  PluginIpcSettings out;

  std::string policy = unicode_lower(s.plugin_drop_policy);
  if (policy == "disconnect") {
    out.drop_policy = PluginDropPolicy::Disconnect;
  } else if (policy == "drop_oldest") {
    out.drop_policy = PluginDropPolicy::DropOldest;
  } else {
    return fail(ServerError::runtime_error("Invalid plugin_drop_policy '" + policy +
                                           "': expected 'drop_oldest' or 'disconnect'"));
  }

  out.auth_token = s.plugin_auth_token;
  out.max_lagged_events = at_least_one(s.plugin_max_lagged_events);
  out.write_timeout = std::chrono::milliseconds(at_least_one(s.plugin_write_timeout_ms));
  out.subscribe_timeout = std::chrono::milliseconds(at_least_one(s.plugin_subscribe_timeout_ms));
  out.auth_fail_window_secs = at_least_one(s.plugin_auth_fail_window_secs);
  out.auth_fail_max_attempts = at_least_one(s.plugin_auth_fail_max_attempts);
  out.max_clients = at_least_one(s.plugin_max_clients);

  // Reached only with a valid drop policy, so when both texts are wrong the policy alone is
  // reported.
  std::string acl = unicode_lower(s.plugin_acl_mode);
  if (acl == "same_user") {
    out.acl_same_user = true;
  } else if (acl == "off") {
    out.acl_same_user = false;
  } else {
    return fail(ServerError::runtime_error("Invalid plugin_acl_mode '" + acl +
                                           "': expected 'off' or 'same_user'"));
  }

  std::uint64_t capacity = at_least_one(s.plugin_bus_capacity);
  if (capacity > kMaxPluginBusCapacity) {
    return fail(ServerError::runtime_error("Invalid plugin_bus_capacity " + std::to_string(capacity) +
                                           ": expected at most " + std::to_string(kMaxPluginBusCapacity)));
  }
  // Rounding comes after the limit check: 5000 becomes 8192, and the limit is itself a power of
  // two, so the result cannot pass it. The check also keeps std::bit_ceil from a value whose
  // result would not fit, which is undefined.
  out.bus_capacity = std::bit_ceil(capacity);
  if (out.max_clients > kMaxPluginClients) {
    return fail(ServerError::runtime_error("Invalid plugin_max_clients " + std::to_string(out.max_clients) +
                                           ": expected at most " + std::to_string(kMaxPluginClients)));
  }
  return out;
}

}  // namespace mervane
