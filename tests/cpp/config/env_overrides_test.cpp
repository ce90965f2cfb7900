/*
 * Checks how text from MERVANE_ variables changes a ServerConfig. apply_env_overrides asks a
 * lookup function for one name at a time, and the tests supply that function from a map or a
 * recorder, or leave it out to read the process environment. Each table row sets a single variable
 * on top of the defaults and tests the resulting field, which shows both what is accepted and what
 * a refused text leaves behind.
 */
#include "core/config/env_overrides.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace mervane {
namespace {

// Only names in the map count as set; a name mapped to "" is still present, which is how the
// empty-value rows differ from an unset variable. The config is taken by value, edited and
// returned, so the caller's copy stays as it was.
ServerConfig with_env(std::map<std::string, std::string> env, ServerConfig c = default_server_config()) {
  apply_env_overrides(c, [&](std::string_view name) -> std::optional<std::string> {
    // The map's default comparison cannot search by string_view, hence the temporary string.
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  return c;
}

// The name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
struct Row {
  const char* name;
  const char* variable;
  std::string value;
  std::function<bool(const ServerConfig&)> holds;
};

class EnvOverride : public ::testing::TestWithParam<Row> {};

TEST_P(EnvOverride, Value) {
  const Row& r = GetParam();
  ServerConfig c = with_env({{r.variable, r.value}});
  EXPECT_TRUE(r.holds(c));
}

// The fallback for refused ports. It sits at namespace scope so that the captureless lambdas in
// the table can use it.
const std::uint16_t kPort = default_server_config().port;

// Numbers may carry a plus sign or leading zeros, but a space, a minus sign or an overflow keeps
// the default. Booleans differ: metrics_workers_enabled is true by default, so "2", "" and " true"
// do not keep it but turn it off. Modes are octal with or without 0o: 600 is 6 * 64 = 384. The
// digit 8 or a capital O leaves 0660, while 0o1000 is taken as 512, so 0777 is no upper limit. A
// blank socket path counts as unset, but a path with text keeps its trailing space.
INSTANTIATE_TEST_SUITE_P(
    Rules, EnvOverride,
    ::testing::Values(
        Row{"port_plus", "MERVANE_PORT", "+8080", [](auto& c) { return c.port == 8080; }},
        Row{"port_leading_zero", "MERVANE_PORT", "08080", [](auto& c) { return c.port == 8080; }},
        Row{"port_max", "MERVANE_PORT", "65535", [](auto& c) { return c.port == 65535; }},
        Row{"port_zero", "MERVANE_PORT", "0", [](auto& c) { return c.port == 0; }},
        Row{"port_overflow", "MERVANE_PORT", "65536", [](auto& c) { return c.port == kPort; }},
        Row{"port_negative", "MERVANE_PORT", "-1", [](auto& c) { return c.port == kPort; }},
        Row{"port_trailing_space", "MERVANE_PORT", "8080 ", [](auto& c) { return c.port == kPort; }},
        Row{"port_empty", "MERVANE_PORT", "", [](auto& c) { return c.port == kPort; }},
        Row{"port_bare_plus", "MERVANE_PORT", "+", [](auto& c) { return c.port == kPort; }},
        Row{"workers_zero", "MERVANE_WORKERS", "0", [](auto& c) { return c.workers == 0u; }},
        Row{"workers_word", "MERVANE_WORKERS", "four", [](auto& c) { return !c.workers; }},
        Row{"u64_max", "MERVANE_PLUGIN_BUS_CAPACITY", "18446744073709551615",
            [](auto& c) { return c.plugin_bus_capacity == 18446744073709551615ull; }},
        Row{"u64_overflow", "MERVANE_PLUGIN_BUS_CAPACITY", "18446744073709551616",
            [](auto& c) { return c.plugin_bus_capacity == 8192; }},
        Row{"bool_yes", "MERVANE_STRICT_HTTP", "YES", [](auto& c) { return c.strict_http; }},
        Row{"bool_on", "MERVANE_STRICT_HTTP", "On", [](auto& c) { return c.strict_http; }},
        Row{"bool_two", "MERVANE_METRICS_WORKERS_ENABLED", "2", [](auto& c) { return !c.metrics_workers_enabled; }},
        Row{"bool_empty", "MERVANE_METRICS_WORKERS_ENABLED", "", [](auto& c) { return !c.metrics_workers_enabled; }},
        Row{"bool_padded", "MERVANE_METRICS_WORKERS_ENABLED", " true", [](auto& c) { return !c.metrics_workers_enabled; }},
        Row{"class_upper", "MERVANE_WORKER_CLASS", "ASYNC", [](auto& c) { return c.worker_class == WorkerClass::Async; }},
        Row{"class_unknown", "MERVANE_WORKER_CLASS", "threads", [](auto& c) { return c.worker_class == WorkerClass::Sync; }},
        Row{"socket_blank", "MERVANE_PLUGIN_SOCKET", "   ", [](auto& c) { return !c.plugin_socket; }},
        Row{"socket_kept_spaces", "MERVANE_PLUGIN_SOCKET", "/p.sock ", [](auto& c) { return c.plugin_socket == "/p.sock "; }},
        Row{"host_empty", "MERVANE_HOST", "", [](auto& c) { return c.host.empty(); }},
        Row{"log_level_as_given", "MERVANE_LOG_LEVEL", "verbose", [](auto& c) { return c.log_level == "verbose"; }},
        Row{"scheduler_blank", "MERVANE_ASGI_SCHEDULER", "\t", [](auto& c) { return c.asgi_scheduler == "task"; }},
        Row{"mode_0o", "MERVANE_CONTROL_SOCKET_MODE", "0o600", [](auto& c) { return c.control_socket_mode == 384u; }},
        Row{"mode_plain", "MERVANE_CONTROL_SOCKET_MODE", "600", [](auto& c) { return c.control_socket_mode == 384u; }},
        Row{"mode_zero_lead", "MERVANE_CONTROL_SOCKET_MODE", "0600", [](auto& c) { return c.control_socket_mode == 384u; }},
        Row{"mode_repeated_prefix", "MERVANE_CONTROL_SOCKET_MODE", "0o0o600", [](auto& c) { return c.control_socket_mode == 384u; }},
        Row{"mode_bad_digit", "MERVANE_CONTROL_SOCKET_MODE", "0o800", [](auto& c) { return c.control_socket_mode == 0660u; }},
        Row{"mode_upper_o", "MERVANE_CONTROL_SOCKET_MODE", "0O600", [](auto& c) { return c.control_socket_mode == 0660u; }},
        Row{"mode_above_777", "MERVANE_PLUGIN_SOCKET_MODE", "0o1000", [](auto& c) { return c.plugin_socket_mode == 512u; }},
        Row{"not_utf8", "MERVANE_LOG_LEVEL", "\xff", [](auto& c) { return c.log_level == "INFO"; }},
        Row{"protocol_not_settable", "MERVANE_PROTOCOL", "asgi", [](auto& c) { return c.protocol == ProtocolType::Wsgi; }},
        Row{"backlog_not_settable", "MERVANE_BACKLOG", "1", [](auto& c) { return c.backlog == 2048u; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EnvOverrides, ReadsTheThirtyFourVariablesInOrderAndOthersNever) {
  std::vector<std::string> asked;
  ServerConfig c = default_server_config();
  // Reports every variable as unset while noting each name asked for, so the list gives the exact
  // lookup order and the config must come out unchanged.
  apply_env_overrides(c, [&](std::string_view name) -> std::optional<std::string> {
    asked.emplace_back(name);
    return std::nullopt;
  });
  // Must stop the test on a mismatch, since the lines below index up to 33.
  ASSERT_EQ(asked.size(), 34u);
  EXPECT_EQ(asked[0], "MERVANE_HOST");
  EXPECT_EQ(asked[6], "MERVANE_LOG_LEVEL");
  EXPECT_EQ(asked[13], "MERVANE_PLUGIN_SOCKET");
  EXPECT_EQ(asked[33], "MERVANE_CONTROL_SOCKET_MODE");
  EXPECT_EQ(c, default_server_config());
}

TEST(EnvOverrides, ProcessEnvironment) {
  ::setenv("MERVANE_ASGI_MAX_INFLIGHT", "77", 1);
  ::setenv("MERVANE_BUFFER_SIZE", "1", 1);
  ServerConfig c = default_server_config();
  // Without a lookup argument the real environment is read. Both variables are removed before the
  // checks so that later tests in this process do not see them. MERVANE_BUFFER_SIZE is not among
  // the names looked up, so its 1 must not replace 4096.
  apply_env_overrides(c);
  ::unsetenv("MERVANE_ASGI_MAX_INFLIGHT");
  ::unsetenv("MERVANE_BUFFER_SIZE");
  EXPECT_EQ(c.asgi_max_inflight, 77u);
  EXPECT_EQ(c.buffer_size, 4096u);
}

}  // namespace
}  // namespace mervane
