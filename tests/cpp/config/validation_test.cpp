/*
 * Checks validate_config rule by rule: each table row changes one valid base configuration, and
 * run turns the outcome into two lists that must match exactly, in content and order. A refused
 * configuration carries only its errors, joined into one text, and an accepted one only its
 * warnings, so a row never expects both. Two further tests cover the joined message and the core
 * defaults. PathRule then calls check_writable_path directly and through validate_config, on files
 * whose permissions it sets itself.
 */
#include "core/config/validation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace mervane {
namespace {

// At most one of the two lists is filled, as warnings do not come back with a failed validation.
struct Outcome {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// Makes both outcomes comparable as lists. Warnings are lost once there is an error, so a row with
// an error cannot show whether a warning was also raised.
Outcome run(const ServerConfig& c) {
  ValidationReport r;
  auto v = validate_config(c);
  if (v) return {{}, v->warnings};
  // Errors come back joined; split them again to compare as a list.
  std::string reason = v.error().text();
  Outcome o;
  std::size_t pos = 0;
  // Cuts at each "; ". For "host cannot be empty; invalid bind address: :8000" the first find
  // gives 20, the next search starts at 22, and the second find gives npos. That ends the loop
  // after the rest is stored, since substr clamps an oversized length. It works only while no
  // single error text contains "; "; some warnings do, but they arrive as a list already.
  while (true) {
    std::size_t at = reason.find("; ", pos);
    o.errors.push_back(reason.substr(pos, at - pos));
    if (at == std::string::npos) break;
    pos = at + 2;
  }
  return o;
}

// A configuration that yields no message, so whatever a row gets comes from its change. Two
// workers replace a default that depends on the machine and give the per-worker rule a fixed
// divisor. Without a control socket no path on the machine is examined, and the control_token row
// finds the socket unconfigured.
ServerConfig base() {
  ServerConfig c = default_server_config();
  c.workers = 2;
  c.control_socket.reset();
  return c;
}

// One case: change edits the base in place, and both lists name every expected message in the
// order the rules report them.
struct Row {
  const char* name;
  std::function<void(ServerConfig&)> change;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

class Validation : public ::testing::TestWithParam<Row> {};

// Both lists are compared in full, so an extra message fails the row just as a missing one does.
TEST_P(Validation, Rule) {
  ServerConfig c = base();
  GetParam().change(c);
  Outcome o = run(c);
  EXPECT_EQ(o.errors, GetParam().errors);
  EXPECT_EQ(o.warnings, GetParam().warnings);
}

using V = std::vector<std::string>;

// Many rows sit on either side of a limit. Connections per worker use integer division: 20001 / 2
// is 10000 and passes, 20002 / 2 is 10001 and warns. The two rows on the total raise the worker
// count to keep that rule quiet: 100000 / 10 is 10000 and 100001 / 11 is 9091. Some choices ignore
// case, as "UVLOOP" and "DISCONNECT" pass, and the messages for a bad drop policy or ACL mode show
// the lower-cased value. One fault can also break two rules, as the empty host does.
INSTANTIATE_TEST_SUITE_P(
    Rules, Validation,
    ::testing::Values(
        Row{"defaults", [](ServerConfig&) {}, {}, {}},
        Row{"localhost", [](ServerConfig& c) { c.host = "localhost"; }, V{"invalid bind address: localhost:8000"}, {}},
        Row{"ipv6_bare", [](ServerConfig& c) { c.host = "::1"; }, V{"invalid bind address: ::1:8000"}, {}},
        Row{"ipv6_bracketed", [](ServerConfig& c) { c.host = "[::1]"; }, {}, V{"host '[::1]' is not a valid IP address"}},
        Row{"ipv4_leading_zero", [](ServerConfig& c) { c.host = "127.0.0.01"; },
            V{"invalid bind address: 127.0.0.01:8000"}, {}},
        Row{"empty_host", [](ServerConfig& c) { c.host = ""; }, V{"host cannot be empty", "invalid bind address: :8000"}, {}},
        Row{"port_0", [](ServerConfig& c) { c.port = 0; }, V{"port must be greater than 0"}, {}},
        Row{"port_80", [](ServerConfig& c) { c.port = 80; }, {}, V{"port 80 requires root privileges on Unix systems"}},
        Row{"port_1024", [](ServerConfig& c) { c.port = 1024; }, {}, {}},
        Row{"backlog", [](ServerConfig& c) { c.backlog = 65536; }, {}, V{"backlog is very large, may cause issues"}},
        Row{"max_requests_99", [](ServerConfig& c) { c.max_requests = 99; }, {},
            V{"max_requests is very low, workers will restart frequently"}},
        Row{"jitter_equal", [](ServerConfig& c) { c.max_requests = 100; c.max_requests_jitter = 100; }, {}, {}},
        Row{"jitter_above", [](ServerConfig& c) { c.max_requests = 100; c.max_requests_jitter = 101; },
            V{"max_requests_jitter cannot be greater than max_requests"}, {}},
        Row{"max_requests_0", [](ServerConfig& c) { c.max_requests = 0; c.max_requests_jitter = 5; },
            V{"max_requests must be greater than 0 if set", "max_requests_jitter cannot be greater than max_requests"}, {}},
        Row{"jitter_alone", [](ServerConfig& c) { c.max_requests_jitter = 1; }, {},
            V{"max_requests_jitter is set but max_requests is not"}},
        Row{"workers_0", [](ServerConfig& c) { c.workers = 0; }, V{"worker count must be greater than 0"}, {}},
        Row{"workers_257", [](ServerConfig& c) { c.workers = 257; }, {},
            V{"very high worker count (257), may cause resource exhaustion"}},
        Row{"worker_timeout", [](ServerConfig& c) { c.worker_timeout = 301; }, {}, V{"worker_timeout is very long (301s)"}},
        Row{"app_spaces", [](ServerConfig& c) { c.app_module = "my app"; c.app_callable = ""; },
            V{"app_module cannot contain spaces", "app_callable cannot be empty"}, {}},
        Row{"app_tab_ok", [](ServerConfig& c) { c.app_module = "my\tapp"; }, {}, {}},
        Row{"pythonpath", [](ServerConfig& c) { c.pythonpath = {"/", "/no/such/dir"}; }, {},
            V{"pythonpath entry does not exist: /no/such/dir"}},
        Row{"asgi_choices", [](ServerConfig& c) { c.asgi_event_loop = "UVLOOP"; c.asgi_scheduler = "x"; },
            V{"asgi_scheduler must be one of: task, callback"}, {}},
        Row{"asgi_numbers",
            [](ServerConfig& c) { c.asgi_submit_timeout_ms = 0; c.asgi_max_inflight = 1000001; c.asgi_send_pool_size = 0; },
            V{"asgi_submit_timeout_ms must be greater than 0", "asgi_send_pool_size must be greater than 0"}, {}},
        Row{"buffer_small", [](ServerConfig& c) { c.buffer_size = 1023; c.keepalive_timeout = 301; }, {},
            V{"buffer_size (1023) is very small", "keepalive_timeout is very long (301s)"}},
        Row{"buffer_large", [](ServerConfig& c) { c.buffer_size = 1048577; }, {}, V{"buffer_size (1048577) is very large"}},
        Row{"max_conn_100000", [](ServerConfig& c) { c.max_connections = 100000; c.workers = 10; }, {}, {}},
        Row{"max_conn_100001", [](ServerConfig& c) { c.max_connections = 100001; c.workers = 11; }, {},
            V{"max_connections (100001) is very high"}},
        Row{"per_worker_10001", [](ServerConfig& c) { c.max_connections = 20002; }, {},
            V{"very high connections per worker (10001), may cause performance issues"}},
        Row{"per_worker_10000", [](ServerConfig& c) { c.max_connections = 20001; }, {}, {}},
        Row{"counts",
            [](ServerConfig& c) {
              // Only the two zeros are errors. The two oversized values add none, and a warning
              // about them could not show here because the validation fails.
              c.sync_handler_threads = 0;
              c.sync_conn_queue_capacity = 1000001;
              c.async_worker_threads = 257;
              c.async_max_blocking_threads = 0;
            },
            V{"sync_handler_threads must be greater than 0", "async_max_blocking_threads must be greater than 0"}, {}},
        Row{"log_level_lower_ok", [](ServerConfig& c) { c.log_level = "debug"; }, {}, {}},
        Row{"log_level_bad", [](ServerConfig& c) { c.log_level = "verbose"; },
            V{"invalid log_level 'verbose', must be one of: TRACE, DEBUG, INFO, WARN, ERROR"}, {}},
        Row{"drop_policy", [](ServerConfig& c) { c.plugin_drop_policy = "Drop"; },
            V{"invalid plugin_drop_policy 'drop', expected 'drop_oldest' or 'disconnect'"}, {}},
        Row{"drop_policy_upper_ok", [](ServerConfig& c) { c.plugin_drop_policy = "DISCONNECT"; }, {}, {}},
        Row{"plugin_token_blank_no_socket", [](ServerConfig& c) { c.plugin_auth_token = " "; },
            V{"plugin_auth_token cannot be empty"}, {}},
        Row{"plugin_token_no_socket", [](ServerConfig& c) { c.plugin_auth_token = "t"; }, {},
            V{"plugin_auth_token is set but plugin_socket is not configured"}},
        Row{"plugin_socket_blank", [](ServerConfig& c) { c.plugin_socket = "  "; }, V{"plugin_socket cannot be empty"}, {}},
        Row{"plugin_zeros",
            [](ServerConfig& c) {
              c.plugin_max_lagged_events = 0;
              // By itself this value draws a warning, as the bus_capacity_low row shows; next to
              // the two zeros it must leave no trace in the errors.
              c.plugin_bus_capacity = 127;
              c.plugin_auth_fail_max_attempts = 0;
            },
            V{"plugin_max_lagged_events must be greater than 0", "plugin_auth_fail_max_attempts must be greater than 0"}, {}},
        Row{"bus_capacity_low", [](ServerConfig& c) { c.plugin_bus_capacity = 127; }, {},
            V{"plugin_bus_capacity is low; slow plugins may drop too many events"}},
        Row{"acl_modes", [](ServerConfig& c) { c.plugin_acl_mode = "OFF"; c.control_acl_mode = "Any"; },
            V{"invalid control_acl_mode 'any', expected 'off' or 'same_user'"}, {}},
        Row{"socket_modes", [](ServerConfig& c) { c.plugin_socket_mode = 0; c.control_socket_mode = 512; },
            V{"plugin_socket_mode must be a valid Unix permission (0o001..0o777)",
              "control_socket_mode must be a valid Unix permission (0o001..0o777)"}, {}},
        Row{"socket_modes_bounds_ok", [](ServerConfig& c) { c.plugin_socket_mode = 1; c.control_socket_mode = 511; }, {}, {}},
        Row{"metrics", [](ServerConfig& c) { c.metrics_interval_ms = 199; }, {},
            V{"metrics_interval_ms is very low; may increase overhead"}},
        Row{"metrics_zero", [](ServerConfig& c) { c.metrics_interval_ms = 0; c.metrics_top_errors_limit = 0; },
            V{"metrics_interval_ms must be greater than 0", "metrics_top_errors_limit must be greater than 0"}, {}},
        Row{"control_token", [](ServerConfig& c) { c.control_auth_token = "t"; }, {},
            V{"control_auth_token is set but control_socket is not configured"}},
        Row{"ssl_no_files", [](ServerConfig& c) { c.ssl_enabled = true; },
            V{"ssl_certfile must be set when SSL is enabled", "ssl_keyfile must be set when SSL is enabled"}, {}},
        Row{"ssl_missing_files", [](ServerConfig& c) { c.ssl_enabled = true; c.ssl_certfile = "/no/c"; c.ssl_keyfile = "/"; },
            V{"ssl_certfile does not exist: /no/c"}, {}},
        Row{"ssl_files_without_ssl", [](ServerConfig& c) { c.ssl_keyfile = "/k"; }, {},
            V{"SSL certificate/key files are set but SSL is not enabled"}},
        Row{"asgi_sync_h2c", [](ServerConfig& c) { c.protocol = ProtocolType::Asgi; c.h2c_enabled = true; },
            V{"ASGI Interface requires async worker class", "H2C requires async worker class"}, {}},
        Row{"wsgi_async_h2c", [](ServerConfig& c) { c.worker_class = WorkerClass::Async; c.h2c_enabled = true; },
            V{"WSGI Interface requires sync worker class", "H2C is currently supported only with ASGI protocol"}, {}},
        Row{"asgi_async_ok", [](ServerConfig& c) { c.worker_class = WorkerClass::Async; c.protocol = ProtocolType::Asgi; c.h2c_enabled = true; }, {}, {}},
        // A path cut short at a NUL would name another file; a list entry counts like a text.
        Row{"nul_characters",
            [](ServerConfig& c) {
              // The length is passed because a string built from the literal alone would end at
              // the NUL. The 8 counts the six characters of "/tmp/a", the NUL and the b.
              c.access_log = std::string("/tmp/a\0b", 8);
              // The valid first entry shows that every entry is looked at, not just the front one.
              // The message names the setting and not the entry.
              c.pythonpath = {"/", std::string("x\0", 2)};
              // Five visible characters plus the NUL make 6. The expected errors follow the
              // validator's own order, with access_log last although it is set first here.
              c.access_log_format = std::string("%(h)s\0", 6);
            },
            V{"pythonpath contains a NUL character", "access_log_format contains a NUL character",
              "access_log contains a NUL character"},
            {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Looks at the unsplit text, which run hides: one prefix, then all errors joined by "; ". It also
// shows that checking goes on after the first error, so a user sees every fault at once.
TEST(ValidationReportTest, ErrorsJoinIntoOneInvalidConfig) {
  ServerConfig c = base();
  c.port = 0;
  c.backlog = 0;
  c.port = 0;
  c.log_level = "x";
  auto r = ensure_valid_config(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Invalid configuration: port must be greater than 0; backlog must be greater than 0; "
            "invalid log_level 'x', must be one of: TRACE, DEBUG, INFO, WARN, ERROR");
}

TEST(ValidationReportTest, CoreDefaultsAreClean) {
  // The worker count defaults to the usable CPUs, and more than 256 workers draw a warning, so the
  // claim of no warnings cannot hold on such a machine.
  if (usable_cpu_count() > 256) GTEST_SKIP();
  ServerConfig c = default_server_config();
  auto r = validate_config(c);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->warnings.empty());
}

// Gives each test its own directory, named after the process and the test, so that parallel runs
// do not change each other's permissions.
class PathRule : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("mervane-validation-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  // The error_code overloads keep this from throwing when a test made no file or stopped early.
  // The permissions are reset before the directory is removed.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::permissions(file_(), std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  // Built on demand because dir_ is still empty until SetUp has run.
  std::string file_() const { return (dir_ / "sock").string(); }
  std::filesystem::path dir_;
};

TEST_F(PathRule, ParentAndReadOnly) {
  // The same report goes through all the direct calls and collects their messages, so the later
  // comparison also proves that the earlier calls added nothing.
  ValidationReport r;
  // A bare file name has no parent part to look up, and neither the root nor an empty path may
  // cause a message.
  check_writable_path("bare.log", "access_log", r);
  check_writable_path("/", "access_log", r);
  check_writable_path("", "access_log", r);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_TRUE(r.warnings.empty());

  // A missing parent directory is only a warning, and it names the directory, not the file.
  check_writable_path((dir_ / "missing" / "x.log").string(), "access_log", r);
  EXPECT_EQ(r.warnings, V{"access_log parent directory does not exist: " + (dir_ / "missing").string()});

  std::ofstream(file_()) << "x";
  ::chmod(file_().c_str(), 0660);
  ServerConfig c = base();
  // Puts back the setting that base cleared, so that the path rule is reached through
  // validate_config.
  c.control_socket = file_();
  EXPECT_TRUE(validate_config(c));
  ::chmod(file_().c_str(), 0444);
  // Mode 0444 has no write bit for anyone, so the configuration accepted a moment ago is refused.
  // An existing read-only file is an error, where a missing parent was a warning.
  auto v = validate_config(c);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "control_socket is read-only: " + file_());
}

}  // namespace
}  // namespace mervane
