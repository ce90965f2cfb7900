#include "module/config_params.hpp"

#include <algorithm>
#include <array>
#include <cassert>

namespace mervane::module {
namespace {

// Moves `name` to just before `anchor`, keeping the order of everything else.
void move_before(std::vector<std::string_view>& order, std::string_view name, std::string_view anchor) {
  auto from = std::find(order.begin(), order.end(), name);
  assert(from != order.end());
  order.erase(from);
  order.insert(std::find(order.begin(), order.end(), anchor), name);
}

std::vector<std::string_view> key_names() {
  std::vector<std::string_view> names;
  for (const ConfigKey& k : kConfigKeys) names.push_back(k.name);
  return names;
}

FieldRef field_named(std::string_view name) {
  if (name == "config_path") return &ServerConfig::config_path;
  const ConfigKey* key = find_config_key(name);
  assert(key != nullptr);
  return key->field;
}

// 64-bit fields whose constructor argument has always been read as unsigned 32-bit; a larger
// value can be set through the property afterwards.
constexpr std::array<std::string_view, 16> kU32Arguments = {
    "max_requests",        "max_requests_jitter",      "max_connections",          "buffer_size",
    "keepalive_timeout",   "sync_handler_threads",     "sync_conn_queue_capacity", "async_worker_threads",
    "async_max_blocking_threads", "asgi_max_inflight", "asgi_send_pool_size",      "plugin_max_lagged_events",
    "plugin_bus_capacity", "plugin_max_clients",       "plugin_auth_fail_max_attempts",
    "metrics_top_errors_limit"};

bool is_enum(const FieldRef& f) {
  return std::holds_alternative<WorkerClass ServerConfig::*>(f) || std::holds_alternative<ProtocolType ServerConfig::*>(f);
}

}  // namespace

const std::vector<ConfigParam>& constructor_params() {
  static const std::vector<ConfigParam> params = [] {
    // Positional callers rely on this order: the application first, the worker count beside the
    // backlog, the connection limit before the buffer size.
    std::vector<std::string_view> order = key_names();
    move_before(order, "app_module", "host");
    move_before(order, "app_callable", "host");
    move_before(order, "workers", "protocol");
    move_before(order, "max_connections", "buffer_size");
    std::vector<ConfigParam> out;
    for (std::string_view name : order) {
      const bool narrow = std::find(kU32Arguments.begin(), kU32Arguments.end(), name) != kU32Arguments.end();
      out.push_back({std::string(name), field_named(name), name == "app_module" || name == "app_callable", narrow});
    }
    return out;
  }();
  return params;
}

const std::vector<ConfigProperty>& config_properties() {
  static const std::vector<ConfigProperty> props = [] {
    std::vector<std::string_view> order = key_names();
    order.push_back("config_path");
    move_before(order, "workers", "protocol");
    for (std::string_view logging : {"log_stdout", "log_level", "access_log_format", "access_log", "error_log"})
      move_before(order, logging, "asgi_event_loop");
    move_before(order, "config_path", "ssl_enabled");
    std::vector<ConfigProperty> out;
    for (std::string_view name : order) out.push_back({std::string(name), field_named(name)});
    return out;
  }();
  return props;
}

std::string constructor_signature() {
  std::string sig = "(";
  for (const ConfigParam& p : constructor_params()) {
    if (sig.size() > 1) sig += ", ";
    sig += p.name;
    if (!p.required) sig += is_enum(p.field) ? "=..." : "=None";
  }
  sig += ')';
  return sig;
}

ServerConfig python_default_config() {
  ServerConfig c;
  c.sync_handler_threads = 4;  // not derived from the CPU count
  c.asgi_max_inflight = 2048;
  return c;
}

}  // namespace mervane::module
