/*
 * Runs TOML text through the two stages of the sectioned reader and compares either the whole
 * ServerConfig or the error text. The helper load chains parse_config_file, which checks tables
 * and value types, with server_config_from_file, which turns the parsed tables into settings.
 * Expected values start from default_server_config, so a field that a test does not set must keep
 * its default. The tests on skipped keys stop after the first stage, and the last test goes
 * through load_sectioned_config_file with real files in a temporary directory.
 */
#include "core/config/sectioned_toml.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace mervane {
namespace {

// Chains both stages the way a caller with a file would, under a fixed path. A failure of the
// first stage gets the "Failed to parse TOML: " prefix here, so RefusedValues checks that wording
// as this helper builds it.
Result<ServerConfig> load(std::string_view text) {
  auto file = parse_config_file(text);
  if (!file) return fail(ServerError::config_error("Failed to parse TOML: " + file.error()));
  // The path is only carried along, no file is opened. It comes back as config_path, which is why
  // the expected configurations hold the same text.
  return server_config_from_file(std::move(*file), "/etc/m.toml");
}

// What a document that sets nothing must produce. The sectioned layout differs from the core
// defaults in the backlog, 8192 where default_server_config gives 2048.
ServerConfig sectioned_defaults() {
  ServerConfig c = default_server_config();
  c.backlog = 8192;
  c.config_path = "/etc/m.toml";
  return c;
}

TEST(SectionedToml, MissingTablesAndKeysTakeDefaults) {
  // Four ways to set nothing: no text, an unknown table, known tables left empty, and keys that
  // are known elsewhere but sit in the wrong table. In the last document workers under [server]
  // must not become the worker count, nor port under [workers] the port.
  for (std::string_view doc : {"", "[metrics]\nx = 1\nport = 1\n", "[server]\n[workers]\n[performance]\n[app]\n"
                                                                       "[logging]\n[control]\n[ssl]\n",
                               "[server]\nworkers = 3\n[workers]\nport = 1\n[server.extra]\nz = 1\n"}) {
    SCOPED_TRACE(doc);
    auto c = load(doc);
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_EQ(*c, sectioned_defaults());
    // The expected object is derived from default_server_config and would follow a change there,
    // so these two checks pin absolute values. An absent count stays unset and does not turn into
    // a number.
    EXPECT_FALSE(c->workers);
    EXPECT_EQ(c->control_socket, "/tmp/mervane-control.sock");
  }
}

TEST(SectionedToml, EveryKeyMapsToItsField) {
  // From buffer_size to metrics_top_errors_limit the plain numbers run from 1 to 19 without a
  // repeat, so a value that lands in a neighbouring field breaks the comparison. The mixed case in
  // "AsGi" and "ASYNC" shows that both enumerations ignore case.
  auto c = load(R"(
[server]
host = "0.0.0.0"
port = 9000
protocol = "AsGi"
h2c_enabled = true
strict_http = true
backlog = 100
worker_mode = true
config_path = "/ignored"
[workers]
count = 0
class = "ASYNC"
timeout = 7
max_requests = 1000
max_requests_jitter = 50
[performance]
buffer_size = 1
keepalive_timeout = 2
max_connections = 3
sync_handler_threads = 4
sync_conn_queue_capacity = 5
async_worker_threads = 6
async_max_blocking_threads = 7
[app]
module = "m"
callable = "c"
pythonpath = ["a", "b"]
asgi_event_loop = "uvloop"
asgi_event_loop_fallback = false
asgi_submit_timeout_ms = 8
asgi_scheduler = "callback"
asgi_max_inflight = 9
asgi_send_pool_size = 10
[logging]
log_stdout = true
level = "debug"
format = "%(h)s"
access_log = "  /var/log/a.log "
error_log = "   "
plugin_socket = "/p.sock"
plugin_auth_token = " tok "
plugin_drop_policy = "disconnect"
plugin_max_lagged_events = 11
plugin_write_timeout_ms = 12
plugin_bus_capacity = 13
plugin_max_clients = 14
plugin_subscribe_timeout_ms = 15
plugin_auth_fail_window_secs = 16
plugin_auth_fail_max_attempts = 17
plugin_acl_mode = "off"
plugin_socket_mode = 0o600
metrics_interval_ms = 18
metrics_workers_enabled = false
metrics_os_enabled = true
metrics_percentiles_enabled = true
metrics_top_errors_limit = 19
[control]
socket = ""
auth_token = "ct"
acl_mode = "OFF"
socket_mode = 420
[ssl]
enabled = true
certfile = " /c.pem"
keyfile = ""
)");
  ASSERT_TRUE(c) << c.error().to_string();
  ServerConfig e = default_server_config();
  e.host = "0.0.0.0", e.port = 9000, e.protocol = ProtocolType::Asgi, e.h2c_enabled = true, e.strict_http = true;
  // A count of 0 is kept as 0 and not read as unset; refusing it is left to validate_config.
  e.backlog = 100, e.worker_mode = true, e.workers = 0, e.worker_class = WorkerClass::Async, e.worker_timeout = 7;
  e.max_requests = 1000, e.max_requests_jitter = 50;
  e.buffer_size = 1, e.keepalive_timeout = 2, e.max_connections = 3, e.sync_handler_threads = 4;
  e.sync_conn_queue_capacity = 5, e.async_worker_threads = 6, e.async_max_blocking_threads = 7;
  e.app_module = "m", e.app_callable = "c", e.pythonpath = {"a", "b"}, e.asgi_event_loop = "uvloop";
  e.asgi_event_loop_fallback = false, e.asgi_submit_timeout_ms = 8, e.asgi_scheduler = "callback";
  e.asgi_max_inflight = 9, e.asgi_send_pool_size = 10;
  // Log paths lose their surrounding blanks: "  /var/log/a.log " is stored as "/var/log/a.log".
  e.log_stdout = true, e.log_level = "debug", e.access_log_format = "%(h)s", e.access_log = "/var/log/a.log";
  // A path of blanks only becomes no path at all, while the plugin token is trimmed to "tok".
  e.error_log.reset(), e.plugin_socket = "/p.sock", e.plugin_auth_token = "tok", e.plugin_drop_policy = "disconnect";
  e.plugin_max_lagged_events = 11, e.plugin_write_timeout_ms = 12, e.plugin_bus_capacity = 13;
  e.plugin_max_clients = 14, e.plugin_subscribe_timeout_ms = 15, e.plugin_auth_fail_window_secs = 16;
  // TOML writes octal as 0o600 and C++ as 0600; both are 384.
  e.plugin_auth_fail_max_attempts = 17, e.plugin_acl_mode = "off", e.plugin_socket_mode = 0600;
  e.metrics_interval_ms = 18, e.metrics_workers_enabled = false, e.metrics_os_enabled = true;
  e.metrics_percentiles_enabled = true, e.metrics_top_errors_limit = 19;
  // The default has a control socket path, so the reset shows that the document's own value
  // replaced it. The ACL mode keeps its capitals here, and the mode 420 is 0644 in octal.
  e.control_socket.reset(), e.control_auth_token = "ct", e.control_acl_mode = "OFF", e.control_socket_mode = 420;
  // Trimming is decided per field: the certificate path keeps its leading blank, unlike the log
  // paths above.
  e.ssl_enabled = true, e.ssl_certfile = " /c.pem", e.ssl_keyfile = "";
  // The path given by the caller wins over config_path = "/ignored" in the document.
  e.config_path = "/etc/m.toml";
  EXPECT_EQ(*c, e);
}

// An inline table and a dotted key are other TOML spellings of a [server] table and must reach the
// same field.
TEST(SectionedToml, InlineAndDottedTables) {
  EXPECT_EQ(load("server = { port = 1234 }\n")->port, 1234);
  EXPECT_EQ(load("server.port = 4321\n")->port, 4321);
}

TEST(SectionedToml, RefusedValues) {
  // Each row breaks one type or range rule. A number of the right type but out of range is an
  // "invalid value", as 65536 is one above the largest u16, while a wrong type is an "invalid
  // type". There is no conversion between types: 4096.0 is not taken as an integer, nor "true" as
  // a boolean. The last row shows that config_path is type-checked even though its value is not
  // used.
  struct Row {
    const char* name;
    const char* text;
    std::string last_line;
  } rows[] = {
      {"section_not_table", "server = 5\n", "invalid type: integer `5`, expected struct ServerSection"},
      {"ssl_not_table", "ssl = \"x\"\n", "invalid type: string \"x\", expected struct SslSection"},
      {"port_too_big", "[server]\nport = 65536\n", "invalid value: integer `65536`, expected u16"},
      {"negative", "[workers]\ntimeout = -1\n", "invalid value: integer `-1`, expected u64"},
      {"mode_quoted", "[control]\nsocket_mode = \"0o660\"\n", "invalid type: string \"0o660\", expected u32"},
      {"bool_as_string", "[server]\nh2c_enabled = \"true\"\n", "invalid type: string \"true\", expected a boolean"},
      {"float_for_int", "[performance]\nbuffer_size = 4096.0\n",
       "invalid type: floating point `4096.0`, expected u64"},
      {"pythonpath_string", "[app]\npythonpath = \"a\"\n", "invalid type: string \"a\", expected a sequence"},
      {"class_number", "[workers]\nclass = 1\n", "invalid type: integer `1`, expected a string"},
      {"config_path_number", "[server]\nconfig_path = 1\n", "invalid type: integer `1`, expected a string"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = load(r.text);
    ASSERT_FALSE(c);
    std::string text = c.error().to_string();
    // The position in the first line depends on the row, so only the text up to the line number is
    // compared.
    EXPECT_TRUE(text.starts_with("Configuration error: Failed to parse TOML: TOML parse error at line ")) << text;
    // The reason stands in the last line of a multi-line message. Without a line break rfind gives
    // npos, and npos + 1 wraps to 0, so the whole text would be compared.
    EXPECT_EQ(text.substr(text.rfind('\n') + 1), r.last_line);
  }
  // Opening the same table twice is an error of TOML itself, so it fails whatever the table holds.
  EXPECT_FALSE(load("[server]\n[server]\n"));
  // Of two faulty tables, the one whose name sorts first is reported.
  auto two = load("[workers]\ntimeout = \"x\"\n[app]\nmodule = 1\n");
  ASSERT_FALSE(two);
  // [workers] stands first in the text and would complain about a string, so the complaint about
  // an integer can only come from [app].
  EXPECT_TRUE(two.error().to_string().ends_with("invalid type: integer `1`, expected a string"));
}

TEST(SectionedToml, EnumerationsConvertWorkerClassFirst) {
  // Both names are unknown and the protocol comes first in the text, yet the error kind must be
  // the one for the worker class.
  auto both = load("[server]\nprotocol = \"x\"\n[workers]\nclass = \"threads\"\n");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().kind(), ServerError::Kind::InvalidWorkerClass);
  // The protocol name is a valid string for the first stage, so this error comes from the
  // conversion and lacks the TOML prefix.
  auto proto = load("[server]\nprotocol = \"http\"\n");
  ASSERT_FALSE(proto);
  EXPECT_EQ(proto.error().to_string(), "Configuration error: Unknown protocol type: http");
  // The number is 2^64 - 1, beyond the signed 64-bit range, so the count has to be read as
  // unsigned to survive.
  auto big = load("[workers]\ncount = 18446744073709551615\n");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->workers, 18446744073709551615ull);
}

TEST(SectionedToml, SkippedTablesAndKeysAreListedInReadingOrder) {
  // [metrics] is reported ahead of the [server] keys although it comes later in the text, which
  // fits the order by name used for faulty tables.
  auto file = parse_config_file("count = 3\n[server]\nportt = 1\nport = 2\n[metrics]\nx = 1\n[server.tls]\n");
  ASSERT_TRUE(file) << file.error();
  // Only port counts; portt, the loose count and the nested table do not.
  EXPECT_EQ(file->known_keys, 1u);
  EXPECT_EQ(file->unknown_keys, (std::vector<std::string>{"key 'count' outside any table", "table [metrics]",
                                                          "key 'portt' in table [server]",
                                                          "key 'tls' in table [server]"}));
  // Zero known keys with nothing unknown marks a file that is merely empty, which LoadFile expects
  // to be accepted, unlike one whose keys are all unknown.
  auto empty = parse_config_file("[server]\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->known_keys, 0u);
  EXPECT_TRUE(empty->unknown_keys.empty());
}

TEST(SectionedToml, LoadFile) {
  // The process id keeps test processes that run at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("mervane-sectioned-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "m.toml";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is loaded.
  std::ofstream(path) << "[server]\nport = 1\n";
  auto c = load_sectioned_config_file(path);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->port, 1);
  EXPECT_EQ(c->config_path, path.string());
  std::vector<std::string> unknown;
  std::ofstream(dir / "typo.toml") << "[server]\nportt = 1\n[workers]\ncount = 2\n";
  // One known key, count, is enough for the load to succeed. The misspelt key is handed back
  // through the optional second argument instead of failing the load.
  ASSERT_TRUE(load_sectioned_config_file(dir / "typo.toml", &unknown));
  EXPECT_EQ(unknown, std::vector<std::string>{"key 'portt' in table [server]"});
  // Keys, but not one that is known: most likely the flat layout; running on every default while
  // the operator believes the file applies is refused. An empty file is every default.
  std::ofstream(dir / "flat.toml") << "host = \"0.0.0.0\"\nport = 9000\n";
  auto flat = load_sectioned_config_file(dir / "flat.toml");
  ASSERT_FALSE(flat);
  // The message names the first unknown key, so a reader can see that the keys stand outside the
  // tables.
  EXPECT_EQ(flat.error().to_string(),
            "Configuration error: Config file '" + (dir / "flat.toml").string() +
                "' sets nothing: none of its keys is known (first: key 'host' outside any table); settings "
                "belong in the tables [server], [workers], [performance], [app], [logging], [control], [ssl]");
  std::ofstream(dir / "empty.toml") << "";
  EXPECT_TRUE(load_sectioned_config_file(dir / "empty.toml"));
  auto missing = load_sectioned_config_file(dir / "none.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Configuration error: Failed to read config file '" +
                                             (dir / "none.toml").string() +
                                             "': No such file or directory (os error 2)");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mervane
