/*
 * Turns a command line into a tree of typed values, or into an exit code with the text to print.
 * The options of each subcommand live in constexpr tables; the same rows register them with CLI11
 * before parsing and drive the reading of results afterwards, so the two stay in step. Some usage
 * errors are caught on the raw arguments first, then the parser runs and checks single values, and
 * only then are repeats refused and text converted. That order matters, because the conversion
 * dereferences its results without testing them. Usage errors from this layer and from CLI11 share
 * one exception base and end in the same catch block.
 */
#include "cli/cli_command.hpp"

#include <CLI/CLI.hpp>

#include <array>
#include <set>
#include <sstream>

#include "core/error.hpp"

namespace mervane::cli {

namespace {

using enum ValueKind;
// One-letter names keep the table rows short. They also keep the action apart from the kind: with
// the using enum above, a bare Flag in a row means ValueKind::Flag, while F is ArgAction::Flag.
constexpr ArgAction V = ArgAction::Value;
constexpr ArgAction A = ArgAction::Append;
constexpr ArgAction F = ArgAction::Flag;

// Default for the logger daemon's access_log_format only; the run table has the same option
// without a default.
constexpr std::string_view kAccessLogFormat = R"(%(h)s %(l)s %(u)s %(t)s "%(r)s" %(s)s %(b)s)";

// Columns are id, long name, short letter (0 for none), value name, kind, action and help, then
// optionally hidden and default text. An empty long name makes the argument positional. No row
// here has a default, so a value option that was not typed is missing from the matches, and the
// reader can tell "not given" from a given value. Pairs such as h2c and no_h2c are two independent
// flags: nothing in this layer merges them or refuses both together.
constexpr std::array kRunArgs = {
    ArgSpec{"app", "", 0, "APP", Text, V, "Python application (module:callable)"},
    ArgSpec{"app_module", "app-module", 0, "APP_MODULE", Text, V, "Python application module (alternative to positional app)"},
    ArgSpec{"app_callable", "app-callable", 0, "APP_CALLABLE", Text, V, "Python application callable (alternative to positional app)"},
    ArgSpec{"host", "host", 'H', "HOST", Text, V, "Bind address"},
    ArgSpec{"port", "port", 'p', "PORT", U16, V, "Bind port"},
    ArgSpec{"backlog", "backlog", 0, "BACKLOG", U32, V, "Listen backlog"},
    ArgSpec{"protocol", "protocol", 'i', "PROTOCOL", Text, V, "Protocol type (wsgi or asgi)"},
    ArgSpec{"h2c", "h2c", 0, "", Flag, F, "Enable HTTP/2 cleartext (h2c) support"},
    ArgSpec{"no_h2c", "no-h2c", 0, "", Flag, F, "Disable HTTP/2 cleartext (h2c) support"},
    ArgSpec{"strict_http", "strict-http", 0, "", Flag, F, "Enable strict HTTP validation"},
    ArgSpec{"no_strict_http", "no-strict-http", 0, "", Flag, F, "Disable strict HTTP validation"},
    ArgSpec{"workers", "workers", 'w', "WORKERS", Count, V, "Number of workers"},
    ArgSpec{"worker_class", "worker-class", 'C', "WORKER_CLASS", Text, V, "Worker class (sync or async)"},
    ArgSpec{"worker_id", "worker-id", 0, "WORKER_ID", U32, V, "", true},
    ArgSpec{"timeout", "timeout", 't', "TIMEOUT", U64, V, "Worker timeout in seconds"},
    ArgSpec{"max_requests", "max-requests", 'm', "MAX_REQUESTS", Count, V, "Max requests per worker"},
    ArgSpec{"max_requests_jitter", "max-requests-jitter", 0, "MAX_REQUESTS_JITTER", Count, V, "Max requests jitter"},
    ArgSpec{"buffer_size", "buffer-size", 0, "BUFFER_SIZE", Count, V, "Buffer size in bytes"},
    ArgSpec{"keepalive", "keepalive", 0, "KEEPALIVE", U64, V, "Keepalive timeout in seconds"},
    ArgSpec{"max_connections", "max-connections", 'M', "MAX_CONNECTIONS", Count, V, "Max connections"},
    ArgSpec{"sync_handler_threads", "sync-handler-threads", 0, "SYNC_HANDLER_THREADS", Count, V, "Sync worker handler threads"},
    ArgSpec{"sync_conn_queue_capacity", "sync-conn-queue-capacity", 0, "SYNC_CONN_QUEUE_CAPACITY", Count, V, "Sync worker connection queue capacity"},
    ArgSpec{"async_worker_threads", "async-worker-threads", 0, "ASYNC_WORKER_THREADS", Count, V, "Async worker runtime threads"},
    ArgSpec{"async_max_blocking_threads", "async-max-blocking-threads", 0, "ASYNC_MAX_BLOCKING_THREADS", Count, V, "Async worker max blocking threads"},
    ArgSpec{"pythonpath", "pythonpath", 0, "PYTHONPATH", Text, A, "Python path (can be specified multiple times)"},
    ArgSpec{"asgi_event_loop", "asgi-event-loop", 0, "ASGI_EVENT_LOOP", Text, V, "ASGI Python event loop backend (asyncio or uvloop)"},
    ArgSpec{"asgi_event_loop_fallback", "asgi-event-loop-fallback", 0, "", Flag, F, "Allow fallback to asyncio if selected ASGI loop backend is unavailable"},
    ArgSpec{"no_asgi_event_loop_fallback", "no-asgi-event-loop-fallback", 0, "", Flag, F, "Disable fallback to asyncio when selected ASGI loop backend is unavailable"},
    ArgSpec{"asgi_submit_timeout_ms", "asgi-submit-timeout-ms", 0, "ASGI_SUBMIT_TIMEOUT_MS", U64, V, "Max wait time for ASGI coroutine completion submitted to Python loop (ms)"},
    ArgSpec{"asgi_scheduler", "asgi-scheduler", 0, "ASGI_SCHEDULER", Text, V, "ASGI scheduler mode (task or callback)"},
    ArgSpec{"asgi_max_inflight", "asgi-max-inflight", 0, "ASGI_MAX_INFLIGHT", Count, V, "Max concurrent in-flight ASGI requests per worker"},
    ArgSpec{"asgi_send_pool_size", "asgi-send-pool-size", 0, "ASGI_SEND_POOL_SIZE", Count, V, "Max cached ASGI send event buffers per worker"},
    ArgSpec{"worker_mode", "worker-mode", 0, "", Flag, F, "Run in worker mode (internal use by master process)", true},
    ArgSpec{"config", "config", 'c', "CONFIG", Path, V, "Configuration file"},
    ArgSpec{"log_stdout", "log-stdout", 'l', "", Flag, F, "Enable stdout logging"},
    ArgSpec{"no_log_stdout", "no-log-stdout", 0, "", Flag, F, "Disable stdout logging"},
    ArgSpec{"log_level", "log-level", 0, "LOG_LEVEL", Text, V, "Log level (TRACE, DEBUG, INFO, WARN, ERROR)"},
    ArgSpec{"access_log_format", "access-log-format", 0, "ACCESS_LOG_FORMAT", Text, V, "Access log format"},
    ArgSpec{"access_log", "access-log", 0, "ACCESS_LOG", Text, V, "Access log file"},
    ArgSpec{"error_log", "error-log", 0, "ERROR_LOG", Text, V, "Error log file"},
    ArgSpec{"plugin_socket", "plugin-socket", 0, "PLUGIN_SOCKET", Text, V, "Plugin IPC socket path for logs/metrics stream"},
    ArgSpec{"plugin_auth_token", "plugin-auth-token", 0, "PLUGIN_AUTH_TOKEN", Text, V, "Plugin IPC auth token required by plugin clients (a command line is visible to local users: MERVANE_PLUGIN_AUTH_TOKEN is not)"},
    ArgSpec{"plugin_drop_policy", "plugin-drop-policy", 0, "PLUGIN_DROP_POLICY", Text, V, "Plugin backpressure policy (drop_oldest or disconnect)"},
    ArgSpec{"plugin_max_lagged_events", "plugin-max-lagged-events", 0, "PLUGIN_MAX_LAGGED_EVENTS", Count, V, "Max lagged plugin events tolerated before action"},
    ArgSpec{"plugin_write_timeout_ms", "plugin-write-timeout-ms", 0, "PLUGIN_WRITE_TIMEOUT_MS", U64, V, "Max write timeout (ms) for plugin socket writes"},
    ArgSpec{"plugin_bus_capacity", "plugin-bus-capacity", 0, "PLUGIN_BUS_CAPACITY", Count, V, "Plugin broadcast bus capacity"},
    ArgSpec{"plugin_max_clients", "plugin-max-clients", 0, "PLUGIN_MAX_CLIENTS", Count, V, "Max concurrent plugin clients connected to plugin socket"},
    ArgSpec{"plugin_subscribe_timeout_ms", "plugin-subscribe-timeout-ms", 0, "PLUGIN_SUBSCRIBE_TIMEOUT_MS", U64, V, "Subscribe handshake timeout in milliseconds"},
    ArgSpec{"plugin_auth_fail_window_secs", "plugin-auth-fail-window-secs", 0, "PLUGIN_AUTH_FAIL_WINDOW_SECS", U64, V, "Sliding window (seconds) for failed plugin auth attempts"},
    ArgSpec{"plugin_auth_fail_max_attempts", "plugin-auth-fail-max-attempts", 0, "PLUGIN_AUTH_FAIL_MAX_ATTEMPTS", Count, V, "Max failed plugin auth attempts allowed in window"},
    ArgSpec{"plugin_acl_mode", "plugin-acl-mode", 0, "PLUGIN_ACL_MODE", Text, V, "Plugin ACL mode (off or same_user)"},
    ArgSpec{"plugin_socket_mode", "plugin-socket-mode", 0, "PLUGIN_SOCKET_MODE", SocketMode, V, "Unix socket mode for plugin socket (octal, e.g. 660)"},
    ArgSpec{"metrics_interval_ms", "metrics-interval-ms", 0, "METRICS_INTERVAL_MS", U64, V, "Metrics snapshot interval (ms)"},
    ArgSpec{"metrics_workers_enabled", "metrics-workers-enabled", 0, "", Flag, F, "Enable per-worker metrics reporting"},
    ArgSpec{"no_metrics_workers_enabled", "no-metrics-workers-enabled", 0, "", Flag, F, "Disable per-worker metrics reporting"},
    ArgSpec{"metrics_os_enabled", "metrics-os-enabled", 0, "", Flag, F, "Enable OS-level metrics (CPU/mem) when supported"},
    ArgSpec{"no_metrics_os_enabled", "no-metrics-os-enabled", 0, "", Flag, F, "Disable OS-level metrics (CPU/mem)"},
    ArgSpec{"metrics_percentiles_enabled", "metrics-percentiles-enabled", 0, "", Flag, F, "Enable latency percentiles (p50/p95/p99/p999)"},
    ArgSpec{"no_metrics_percentiles_enabled", "no-metrics-percentiles-enabled", 0, "", Flag, F, "Disable latency percentiles (p50/p95/p99/p999)"},
    ArgSpec{"metrics_top_errors_limit", "metrics-top-errors-limit", 0, "METRICS_TOP_ERRORS_LIMIT", Count, V, "Max number of top error codes emitted"},
    ArgSpec{"control_socket", "control-socket", 0, "CONTROL_SOCKET", Text, V, "Control IPC socket path for actions"},
    ArgSpec{"control_auth_token", "control-auth-token", 0, "CONTROL_AUTH_TOKEN", Text, V, "Control IPC auth token required by control clients (a command line is visible to local users: MERVANE_CONTROL_AUTH_TOKEN is not)"},
    ArgSpec{"control_acl_mode", "control-acl-mode", 0, "CONTROL_ACL_MODE", Text, V, "Control ACL mode (off or same_user)"},
    ArgSpec{"control_socket_mode", "control-socket-mode", 0, "CONTROL_SOCKET_MODE", SocketMode, V, "Unix socket mode for control socket (octal, e.g. 660)"},
    ArgSpec{"ssl_enabled", "ssl-enabled", 0, "", Flag, F, "Enable TLS"},
    ArgSpec{"no_ssl_enabled", "no-ssl-enabled", 0, "", Flag, F, "Disable TLS"},
    ArgSpec{"ssl_certfile", "ssl-certfile", 0, "SSL_CERTFILE", Text, V, "TLS certificate file"},
    ArgSpec{"ssl_keyfile", "ssl-keyfile", 0, "SSL_KEYFILE", Text, V, "TLS private key file"},
    ArgSpec{"daemon", "daemon", 'd', "", Flag, F, "Daemon mode (run in background)"},
    ArgSpec{"pid", "pid", 0, "PID", Path, V, "PID file"},
    // Marks the background copy that daemon mode starts (it never starts another) and names the
    // descriptor on which it reports its start-up.
    ArgSpec{"daemon_child", "daemon-child", 0, "FD", U32, V, "", true},
};
// The array's size is deduced from its rows, so adding or removing an option fails to compile
// until this number is changed too.
static_assert(kRunArgs.size() == 71);

// Default texts are converted by the same code as typed values but skip the validator, so a
// default must already be valid for its kind.
constexpr std::array kInitArgs = {
    ArgSpec{"project_type", "project-type", 0, "PROJECT_TYPE", Text, V, "Project type (flask, django, fastapi, generic)", false, "generic"},
    ArgSpec{"output", "output", 'o', "OUTPUT", Path, V, "Output file", false, "mervane.toml"},
    ArgSpec{"force", "force", 'f', "", Flag, F, "Force overwrite existing file"},
};

// Shared by check, config show and config validate. Here config is positional, whereas in the run
// table the same id belongs to an option, --config.
constexpr std::array kConfigFileArgs = {
    ArgSpec{"config", "", 0, "CONFIG", Path, V, "Configuration file", false, "mervane.toml"},
};

// Without --pid there is no entry for pid in the matches; no default path is filled in here.
constexpr std::array kStatusArgs = {
    ArgSpec{"pid", "pid", 0, "PID", Path, V, "PID file to check"},
    ArgSpec{"verbose", "verbose", 'v', "", Flag, F, "Show detailed information"},
};

constexpr std::array kRestartArgs = {
    ArgSpec{"pid", "pid", 0, "PID", Path, V, "PID file"},
    ArgSpec{"graceful", "graceful", 'g', "", Flag, F, "Graceful restart"},
};

constexpr std::array kStopArgs = {
    ArgSpec{"pid", "pid", 0, "PID", Path, V, "PID file"},
    ArgSpec{"force", "force", 'f', "", Flag, F, "Force stop"},
};

// Unlike the run table, most value options here carry a default, so they are present in the
// matches even when not typed. The exceptions are access_log, error_log, plugin_socket and
// plugin_auth_token, which stay absent unless given.
constexpr std::array kLoggerDaemonArgs = {
    ArgSpec{"socket", "socket", 0, "SOCKET", Text, V, "Socket path", false, "/tmp/mervane-logger.sock"},
    ArgSpec{"access_log", "access-log", 0, "ACCESS_LOG", Text, V, "Access log file"},
    ArgSpec{"error_log", "error-log", 0, "ERROR_LOG", Text, V, "Error log file"},
    ArgSpec{"access_log_format", "access-log-format", 0, "ACCESS_LOG_FORMAT", Text, V, "Access log format", false, kAccessLogFormat},
    ArgSpec{"log_stdout", "log-stdout", 0, "", Flag, F, "Enable stdout logging"},
    ArgSpec{"plugin_socket", "plugin-socket", 0, "PLUGIN_SOCKET", Text, V, "Plugin IPC socket path"},
    ArgSpec{"plugin_auth_token", "plugin-auth-token", 0, "PLUGIN_AUTH_TOKEN", Text, V, "Plugin IPC auth token"},
    ArgSpec{"plugin_drop_policy", "plugin-drop-policy", 0, "PLUGIN_DROP_POLICY", Text, V, "Plugin backpressure policy", false, "drop_oldest"},
    ArgSpec{"plugin_max_lagged_events", "plugin-max-lagged-events", 0, "PLUGIN_MAX_LAGGED_EVENTS", Count, V, "Max lagged plugin events tolerated before action", false, "2048"},
    ArgSpec{"plugin_write_timeout_ms", "plugin-write-timeout-ms", 0, "PLUGIN_WRITE_TIMEOUT_MS", U64, V, "Max write timeout (ms) for plugin socket writes", false, "500"},
    ArgSpec{"plugin_bus_capacity", "plugin-bus-capacity", 0, "PLUGIN_BUS_CAPACITY", Count, V, "Plugin broadcast bus capacity", false, "8192"},
    ArgSpec{"plugin_max_clients", "plugin-max-clients", 0, "PLUGIN_MAX_CLIENTS", Count, V, "Max concurrent plugin clients connected to plugin socket", false, "1024"},
    ArgSpec{"plugin_subscribe_timeout_ms", "plugin-subscribe-timeout-ms", 0, "PLUGIN_SUBSCRIBE_TIMEOUT_MS", U64, V, "Subscribe handshake timeout in milliseconds", false, "5000"},
    ArgSpec{"plugin_auth_fail_window_secs", "plugin-auth-fail-window-secs", 0, "PLUGIN_AUTH_FAIL_WINDOW_SECS", U64, V, "Sliding window (seconds) for failed plugin auth attempts", false, "60"},
    ArgSpec{"plugin_auth_fail_max_attempts", "plugin-auth-fail-max-attempts", 0, "PLUGIN_AUTH_FAIL_MAX_ATTEMPTS", Count, V, "Max failed plugin auth attempts allowed in window", false, "10"},
    ArgSpec{"plugin_acl_mode", "plugin-acl-mode", 0, "PLUGIN_ACL_MODE", Text, V, "Plugin ACL mode (off or same_user)", false, "same_user"},
    ArgSpec{"plugin_socket_mode", "plugin-socket-mode", 0, "PLUGIN_SOCKET_MODE", SocketMode, V, "Unix socket mode for plugin socket (octal, e.g. 660)", false, "660"},
    ArgSpec{"metrics_interval_ms", "metrics-interval-ms", 0, "METRICS_INTERVAL_MS", U64, V, "Metrics snapshot interval (ms)", false, "5000"},
    ArgSpec{"metrics_workers_enabled", "metrics-workers-enabled", 0, "", Flag, F, "Enable per-worker metrics reporting"},
    ArgSpec{"no_metrics_workers_enabled", "no-metrics-workers-enabled", 0, "", Flag, F, "Disable per-worker metrics reporting"},
    ArgSpec{"metrics_os_enabled", "metrics-os-enabled", 0, "", Flag, F, "Enable OS-level metrics (CPU/mem) when supported"},
    ArgSpec{"no_metrics_os_enabled", "no-metrics-os-enabled", 0, "", Flag, F, "Disable OS-level metrics (CPU/mem)"},
    ArgSpec{"metrics_percentiles_enabled", "metrics-percentiles-enabled", 0, "", Flag, F, "Enable latency percentiles (p50/p95/p99/p999)"},
    ArgSpec{"no_metrics_percentiles_enabled", "no-metrics-percentiles-enabled", 0, "", Flag, F, "Disable latency percentiles (p50/p95/p99/p999)"},
    ArgSpec{"metrics_top_errors_limit", "metrics-top-errors-limit", 0, "METRICS_TOP_ERRORS_LIMIT", Count, V, "Max number of top error codes emitted", false, "5"},
    // The master hands the event-bus token on standard input: a command line is public.
    ArgSpec{"secrets_stdin", "secrets-stdin", 0, "", Flag, F, "", true},
};
static_assert(kLoggerDaemonArgs.size() == 26);

constexpr std::string_view kDescription = "mervane: a high-performance WSGI/ASGI server for Python";
constexpr std::string_view kHelpCommandHelp = "Print this message or the help of the given subcommand(s)";

// One row per subcommand. The args span does not own its rows; it views one of the constexpr
// tables above, which live as long as the program. A hidden subcommand is left out of the help but
// still parses.
struct SubcommandDef {
  std::string_view name;
  std::string_view help;
  bool hidden;
  std::span<const ArgSpec> args;
};

// Subcommands in definition order; `config` holds `show` and `validate` (defined below).
constexpr std::array<SubcommandDef, 8> kSubcommands = {{
    {"run", "Run a WSGI/ASGI application", false, kRunArgs},
    {"init", "Initialize a new project configuration", false, kInitArgs},
    {"config", "Configuration management", false, {}},
    {"status", "Show server status", false, kStatusArgs},
    {"restart", "Restart server", false, kRestartArgs},
    {"stop", "Stop server", false, kStopArgs},
    {"check", "Check configuration validity", false, kConfigFileArgs},
    {"logger-daemon", "Internal: logger daemon (IPC)", true, kLoggerDaemonArgs},
}};
// Kept apart from kSubcommands because these hang below config, and args_of picks the table by
// parent. Their argument tables hold no flags, and refuse_flag_values relies on that: it walks
// kSubcommands only, so a flag added here would need that walk extended.
constexpr std::array<SubcommandDef, 2> kConfigSubcommands = {{
    {"show", "Show current configuration", false, kConfigFileArgs},
    {"validate", "Validate configuration", false, kConfigFileArgs},
}};

// Builds the name string CLI11 expects: the port row gives "-p,--port", the h2c row gives "--h2c",
// and the positional app gives plain "app", since a name without dashes is what makes it
// positional. collect looks options up by the same names, so the two must change together.
std::string option_names(const ArgSpec& a) {
  if (a.long_name.empty()) return std::string(a.id);  // positional
  std::string names;
  if (a.short_name != 0) names = std::string("-") + a.short_name + ",";
  return names + "--" + std::string(a.long_name);
}

// Registers one table row with the parser. No option is marked as required, so an absent app
// argument is not an error at this level; it is simply missing from the matches.
void add_arg(CLI::App& app, const ArgSpec& a) {
  CLI::Option* opt = nullptr;
  if (a.action == ArgAction::Flag) {
    opt = app.add_flag(option_names(a))->description(std::string(a.help));
  } else {
    opt = app.add_option(option_names(a))->description(std::string(a.help));
    opt->type_name(std::string(a.value_name));
    // Each occurrence takes exactly one value, so in "run --pythonpath lib app:main" the last word
    // remains the positional app instead of becoming a second path.
    opt->expected(1);
    // Repeats of a value option are refused after parsing (one message for every kind).
    opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    const ValueKind kind = a.kind;
    // Runs while the parser works; by CLI11's convention a returned non-empty string is the error
    // message and an empty one means the value is accepted. convert depends on this check having
    // passed. The kind is captured by value, so the validator holds no reference to the row.
    opt->check(CLI::Validator([kind](std::string& v) { return check_value(kind, v); }, "", ""));
    // This sets only the text shown in the help. The option still counts as not given, and collect
    // supplies the actual default value.
    if (!a.default_text.empty()) opt->default_str(std::string(a.default_text));
  }
  // An empty group name hides the option from the help while the parser still accepts it, which is
  // what internal options such as --worker-id need.
  if (a.hidden) opt->group("");
}

// Adds one subcommand with its options and, for config, calls itself for the nested ones. The
// recursion stops there because neither nested row is named config.
void add_subcommand(CLI::App& parent, const SubcommandDef& def) {
  CLI::App* sub = parent.add_subcommand(std::string(def.name), std::string(def.help));
  sub->set_version_flag("-V,--version", "mervane " + std::string(kCliVersion), "Print version");
  if (def.hidden) sub->group("");
  for (const ArgSpec& a : def.args) add_arg(*sub, a);
  if (def.name == "config") {
    // Exactly one nested subcommand must follow config.
    sub->require_subcommand(1);
    for (const SubcommandDef& c : kConfigSubcommands) add_subcommand(*sub, c);
    // The words after help are not declared anywhere, so extras are allowed; parse_command_line
    // later reads them back through remaining() as the path to describe.
    sub->add_subcommand("help", std::string(kHelpCommandHelp))->allow_extras();
  }
}

// Finds the table that goes with a parsed subcommand. The parent decides the level: ("", "run")
// gives kRunArgs and ("config", "show") gives kConfigFileArgs. An unknown name gives an empty
// span, as does config itself, whose matches then hold nothing but the nested subcommand.
std::span<const ArgSpec> args_of(std::string_view parent, std::string_view name) {
  std::span<const SubcommandDef> level = kSubcommands;
  if (parent == "config") level = kConfigSubcommands;
  for (const SubcommandDef& d : level)
    if (d.name == name) return d.args;
  return {};
}

// Precondition: raw was accepted by check_value for this kind, or is a default from a table. The
// parse results are dereferenced without a test, so unchecked text must not get here. The casts
// choose which type the ArgValue holds, and readers must ask for that same type: 16 bits for U16,
// 32 for U32. Text and Path stay strings.
ArgValue convert(const ArgSpec& a, const std::string& raw) {
  switch (a.kind) {
    case U16: return static_cast<std::uint16_t>(*parse_decimal(raw, a.kind));
    case U32: return static_cast<std::uint32_t>(*parse_decimal(raw, a.kind));
    case U64:
    case Count: return *parse_decimal(raw, a.kind);
    case SocketMode: return *parse_socket_mode(raw);
    default: return raw;
  }
}

// Thrown for usage errors found by this layer rather than by the parser itself.
struct UsageError : CLI::ParseError {
  // The exit code 2 only has to be non-zero, so that app->exit treats this as an error and not as
  // a request for help; parse_command_line reports every non-zero code as 2 anyway.
  explicit UsageError(std::string msg) : CLI::ParseError("UsageError", std::move(msg), 2) {}
};

// The argument's name as error messages show it: "<APP>" for the positional, "--port <PORT>" for a
// value option, "--h2c" for a flag.
std::string display_name(const ArgSpec& a) {
  if (a.long_name.empty()) return "<" + std::string(a.value_name) + ">";
  std::string n = "--" + std::string(a.long_name);
  if (a.action != ArgAction::Flag) n += " <" + std::string(a.value_name) + ">";
  return n;
}

// Reads the parser's results for one subcommand into values keyed by row id. Specs must be the
// table that app was built from, because get_option throws for a name it does not know. Call it
// only after a successful parse, when the validators have run.
Matches collect(const CLI::App& app, std::span<const ArgSpec> specs) {
  Matches m;
  for (const ArgSpec& a : specs) {
    const CLI::Option* opt = app.get_option(a.long_name.empty() ? std::string(a.id) : "--" + std::string(a.long_name));
    if (a.action == ArgAction::Flag) {
      if (opt->count() > 1) throw UsageError("the argument '" + display_name(a) + "' cannot be used multiple times");
      // A flag gets an entry even when it was not typed, with the value false, so its presence in
      // the map says nothing; the value has to be read.
      m.values.emplace(std::string(a.id), opt->count() == 1);
      continue;
    }
    const std::vector<std::string>& results = opt->results();
    if (a.action == ArgAction::Append) {
      // A repeatable option keeps all its values in the order typed. With none typed there is no
      // entry, rather than an empty list.
      if (!results.empty()) m.values.emplace(std::string(a.id), results);
      continue;
    }
    // The parser was told to keep all values, so "--port 1 --port 2" arrives here as two results
    // and is refused instead of one silently winning.
    if (results.size() > 1) throw UsageError("the argument '" + display_name(a) + "' cannot be used multiple times");
    if (!results.empty()) {
      m.values.emplace(std::string(a.id), convert(a, results.front()));
    } else if (!a.default_text.empty()) {
      // The default is converted like typed text, so both give the same stored type: an untyped
      // plugin_bus_capacity yields the number 8192, not the string.
      m.values.emplace(std::string(a.id), convert(a, std::string(a.default_text)));
    }
  }
  return m;
}

// Flags never take a value: the parser would read "--h2c=true" as the flag, so refuse it here.
void refuse_flag_values(const std::vector<std::string>& args) {
  // The transparent comparator lets the lookup below take a string_view without building a string.
  // Names of all subcommands go into this one set, whichever subcommand was typed, so a long name
  // must not be a flag in one and take a value in another: its "--name=value" form would be
  // refused in both.
  std::set<std::string, std::less<>> flags;
  auto gather = [&](std::span<const ArgSpec> specs) {
    for (const ArgSpec& a : specs)
      if (a.action == ArgAction::Flag) flags.insert("--" + std::string(a.long_name));
  };
  for (const auto& d : kSubcommands) gather(d.args);
  // Index 0 is the program name.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Words after a bare "--" are positional, even when they look like a flag.
    if (arg == "--") break;
    const auto eq = arg.find('=');
    if (!arg.starts_with("--") || eq == std::string::npos) continue;
    // For "--h2c=true" the equals sign is at index 5, so the name looked up is "--h2c" and the
    // refused value is "true". "--port=80" is not in the set and goes on to the parser.
    if (flags.contains(std::string_view(arg).substr(0, eq))) {
      throw UsageError("unexpected value '" + arg.substr(eq + 1) + "' for '" + arg.substr(0, eq) +
                       "' found; a flag takes no value");
    }
  }
}

// An argument reaches a file name or a child's command line as a C string, where a NUL would
// silently cut it short: refuse it whole instead.
void refuse_nul_characters(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].find('\0') != std::string::npos) {
      throw UsageError("the argument " + debug_quote(args[i]) + " contains a NUL character, which no path or value can hold");
    }
  }
}

// The defined subcommand of `level` named `name`, chosen or not; usage error if there is none.
const CLI::App* known_subcommand(const CLI::App& level, const std::string& name) {
  const CLI::App* found = nullptr;
  // With a filter, get_subcommands goes through the defined subcommands; without one it returns
  // just those chosen on the command line. The filter that accepts everything is therefore needed,
  // as this also runs before parsing, when none is chosen yet.
  for (const CLI::App* s : level.get_subcommands([](const CLI::App*) { return true; }))
    if (s->get_name() == name) found = s;
  if (found == nullptr) throw UsageError("the subcommand '" + name + "' wasn't recognized");
  return found;
}

// The target of a `help` subcommand: the named subcommand path under `from`.
const CLI::App* help_target(const CLI::App& from, const std::vector<std::string>& words) {
  // With no words the result is the starting level itself. From the top, the words config and show
  // lead down two levels; an unknown word at either level throws a usage error.
  const CLI::App* target = &from;
  for (const std::string& w : words) target = known_subcommand(*target, w);
  return target;
}

// The parser reports a misspelt subcommand as a missing one; name it instead.
void refuse_unknown_subcommand(const CLI::App& level, const std::vector<std::string>& args, std::size_t at) {
  // The index at is where the subcommand should stand: 1 at the top, 2 below config. A missing
  // word or one starting with a dash, such as --version, is left to the parser.
  if (args.size() <= at || args[at].starts_with('-')) return;
  (void)known_subcommand(level, args[at]);
}

std::string base_name(const std::string& program) {
  const auto slash = program.find_last_of('/');
  return slash == std::string::npos ? program : program.substr(slash + 1);
}

}  // namespace

// These accessors return views of the constexpr tables, so the spans stay valid for the whole run
// and must not be used to change a row.
std::span<const ArgSpec> run_args() { return kRunArgs; }
std::span<const ArgSpec> init_args() { return kInitArgs; }
std::span<const ArgSpec> config_file_args() { return kConfigFileArgs; }
std::span<const ArgSpec> status_args() { return kStatusArgs; }
std::span<const ArgSpec> restart_args() { return kRestartArgs; }
std::span<const ArgSpec> stop_args() { return kStopArgs; }
std::span<const ArgSpec> logger_daemon_args_spec() { return kLoggerDaemonArgs; }

// Builds a fresh parser tree on each call, owned by the caller. The help subcommand has no row in
// kSubcommands, so args_of knows nothing of it and parse_command_line must handle it before
// collecting values.
std::unique_ptr<CLI::App> build_cli_command() {
  auto app = std::make_unique<CLI::App>(std::string(kDescription), "mervane");
  app->set_version_flag("-V,--version", "mervane " + std::string(kCliVersion), "Print version");
  app->require_subcommand(1);
  for (const SubcommandDef& def : kSubcommands) add_subcommand(*app, def);
  app->add_subcommand("help", std::string(kHelpCommandHelp))->allow_extras();
  return app;
}

// The result is either the matches or a ParseExit holding the exit code, the text for standard
// output and the text for standard error. Help and version that were asked for give code 0; usage
// errors give 2. Args includes the program name at index 0. Nothing is printed here; that is left
// to the caller.
ParseOutcome parse_command_line(const std::vector<std::string>& args) {
  std::unique_ptr<CLI::App> app = build_cli_command();
  // The help then shows the name the program was started under: "/usr/bin/mervane" becomes
  // "mervane".
  if (!args.empty()) app->name(base_name(args.front()));
  std::ostringstream out;
  std::ostringstream err;

  // Nothing to do, or `config` alone: the help of that level is the usage error.
  if (args.size() <= 1) return ParseExit{2, {}, app->help()};
  if (args.size() == 2 && args[1] == "config") return ParseExit{2, {}, app->get_subcommand("config")->help()};

  try {
    // These checks look at the raw words, so they come before the parser, which would otherwise
    // accept the input or report it less clearly. Reading args[1] below is valid because the early
    // returns leave at least two entries.
    refuse_nul_characters(args);
    refuse_flag_values(args);
    refuse_unknown_subcommand(*app, args, 1);
    if (args[1] == "config") refuse_unknown_subcommand(*app->get_subcommand("config"), args, 2);
    // CLI11 takes a vector in reverse order and pops words from its end. Stopping one short of
    // rend drops the program name: mervane, run, app:main becomes app:main, run.
    std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
    app->parse(reversed);

    // The loop follows the chosen subcommands downwards, adding one nested Matches per level. For
    // "config show", top names config, whose own matches are empty, and that one names show and
    // holds its values below.
    Matches top;
    const CLI::App* level = app.get();
    Matches* into = &top;
    std::string parent;
    while (true) {
      // Without a filter this returns the subcommands chosen at this level. A level that needs one
      // allows exactly one, so the first is the whole choice; an empty list means the innermost
      // command has been reached.
      std::vector<CLI::App*> chosen = level->get_subcommands();
      if (chosen.empty()) break;
      const CLI::App* sub = chosen.front();
      if (sub->get_name() == "help") {
        const std::vector<std::string> words = sub->remaining();
        const CLI::App* target = help_target(*level, words);
        // The usage line names the whole command path, as `--help` would.
        std::string prev = app->get_name();
        // The last word is left out because help() appends the target's own name. "help config
        // show" gives the prefix "mervane config", and so does "config help show", where config
        // comes from the level instead of the words.
        if (level != app.get()) prev += " " + level->get_name();
        for (std::size_t i = 0; i + 1 < words.size(); ++i) prev += " " + words[i];
        return ParseExit{0, target == level ? level->help() : target->help(prev), {}};
      }
      // collect may throw a UsageError for a repeated option; the catch below turns it into exit
      // code 2 like a parser error.
      auto next = std::make_unique<Matches>(collect(*sub, args_of(parent, sub->get_name())));
      into->subcommand_name = sub->get_name();
      into->subcommand = std::move(next);
      // The nested Matches is on the heap, so this pointer stays good while the loop goes deeper.
      // It must be taken after the move, since next is empty by then.
      into = into->subcommand.get();
      // Remembered for the next round, where args_of needs it to look in the config table.
      parent = sub->get_name();
      level = sub;
    }
    return top;
  } catch (const CLI::ParseError& e) {
    // CLI11 also throws for --help and --version. exit() writes their text to out and returns 0;
    // for real errors it writes to err and returns its own code, which is folded into 2 below.
    const int code = app->exit(e, out, err);
    if (code == 0) return ParseExit{0, out.str(), err.str()};
    return ParseExit{2, out.str(), err.str()};
  }
}

}  // namespace mervane::cli
