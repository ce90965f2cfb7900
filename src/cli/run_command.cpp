#include "cli/run_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "cli/pid_file.hpp"
#include "cli/secret_handoff.hpp"

#include "core/config/config_keys.hpp"
#include "core/config/env_overrides.hpp"
#include "core/config/sectioned_toml.hpp"
#include "core/config/validation.hpp"
#include "core/file_write.hpp"
#include "core/logging/daemon.hpp"
#include "core/logging/log_client.hpp"
#include "core/runtime/logger_supervisor.hpp"
#include "core/runtime/self_launch.hpp"
#include "core/runtime/unique_fd.hpp"
#include "core/server/startup_checks.hpp"
#include "core/standard_streams.hpp"
#include "core/text.hpp"

namespace mervane::cli {

namespace {

void print_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

struct FlagPair {
  bool RunArgs::*positive;
  bool RunArgs::*negative;
  std::string_view name;
};

// Tested in this order; the first contradiction is the one reported.
constexpr FlagPair kFlagPairs[] = {
    {&RunArgs::h2c, &RunArgs::no_h2c, "h2c"},
    {&RunArgs::strict_http, &RunArgs::no_strict_http, "strict-http"},
    {&RunArgs::log_stdout, &RunArgs::no_log_stdout, "log-stdout"},
    {&RunArgs::ssl_enabled, &RunArgs::no_ssl_enabled, "ssl-enabled"},
    {&RunArgs::asgi_event_loop_fallback, &RunArgs::no_asgi_event_loop_fallback, "asgi-event-loop-fallback"},
    {&RunArgs::metrics_workers_enabled, &RunArgs::no_metrics_workers_enabled, "metrics-workers-enabled"},
    {&RunArgs::metrics_os_enabled, &RunArgs::no_metrics_os_enabled, "metrics-os-enabled"},
    {&RunArgs::metrics_percentiles_enabled, &RunArgs::no_metrics_percentiles_enabled, "metrics-percentiles-enabled"},
};

Result<void> refuse_flag_conflicts(const RunArgs& a) {
  for (const FlagPair& p : kFlagPairs) {
    if (a.*p.positive && a.*p.negative) {
      return fail(ServerError::custom("Conflicting flags: --" + std::string(p.name) + " and --no-" +
                                      std::string(p.name)));
    }
  }
  return {};
}

Result<ServerConfig> base_config(const RunArgs& a) {
  if (!a.config) return default_server_config();
  print_line("Loading configuration from: " + *a.config);
  std::vector<std::string> unknown;
  auto c = load_sectioned_config_file(*a.config, &unknown);
  if (!c) return c;
  // Kept for files written for another version, but a typo must not pass unnoticed.
  for (const std::string& what : unknown) {
    const std::string line = "Warning: " + *a.config + ": unknown " + what + " is ignored\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  std::fflush(stderr);
  c->config_path = utf8_lossy(*a.config);  // a text field: invalid bytes become U+FFFD
  return c;
}

Result<void> apply_application(const RunArgs& a, ServerConfig& c) {
  if (a.app) {
    const auto colon = a.app->find(':');
    if (colon == std::string::npos) return fail(ServerError::custom("Invalid app format. Expected 'module:callable'"));
    std::string module = a.app->substr(0, colon);
    std::string callable = a.app->substr(colon + 1);  // later colons belong to the callable
    if (module.empty() || callable.empty()) {
      return fail(ServerError::custom("Invalid app format. Expected non-empty 'module:callable'"));
    }
    c.app_module = a.app_module.value_or(std::move(module));
    c.app_callable = a.app_callable.value_or(std::move(callable));
    return {};
  }
  if (a.app_module.has_value() != a.app_callable.has_value()) {
    return fail(ServerError::custom("Both --app-module and --app-callable must be provided together"));
  }
  if (a.app_module) {
    c.app_module = *a.app_module;
    c.app_callable = *a.app_callable;
    return {};
  }
  if (!a.config) {
    return fail(ServerError::custom(
        "Application is required. Use positional app 'module:callable' or --app-module/--app-callable"));
  }
  return {};  // the file's application (or the file layout's defaults) stays
}

template <class T, class U>
void replace(std::optional<T>& given, U& field) {
  if (given) field = std::move(*given);
}

void set_pair(bool positive, bool negative, bool& field) {
  if (positive) field = true;
  if (negative) field = false;
}

}  // namespace

Result<ServerConfig> assemble_run_config(RunArgs& a) {
  if (auto r = refuse_flag_conflicts(a); !r) return fail(r.error());
  auto base = base_config(a);
  if (!base) return base;
  ServerConfig c = std::move(*base);
  // A worker's command line is the master's resolved configuration, whole: read again here, the
  // inherited environment would bring back what the master's options or file had overridden.
  if (!a.worker_mode) apply_env_overrides(c);
  if (auto r = apply_application(a, c); !r) return fail(r.error());

  if (a.protocol) {
    auto p = parse_protocol(*a.protocol);
    if (!p) return fail(p.error());
    c.protocol = *p;
  }
  if (a.worker_class) {
    auto w = parse_worker_class(*a.worker_class);
    if (!w) return fail(w.error());
    c.worker_class = *w;
  }

  replace(a.host, c.host);
  replace(a.port, c.port);
  replace(a.backlog, c.backlog);
  set_pair(a.h2c, a.no_h2c, c.h2c_enabled);
  set_pair(a.strict_http, a.no_strict_http, c.strict_http);
  replace(a.workers, c.workers);
  replace(a.timeout, c.worker_timeout);
  if (a.worker_mode) c.worker_mode = true;  // the flag never clears a file's worker_mode
  replace(a.max_requests, c.max_requests);
  replace(a.max_requests_jitter, c.max_requests_jitter);
  replace(a.buffer_size, c.buffer_size);
  replace(a.keepalive, c.keepalive_timeout);
  replace(a.max_connections, c.max_connections);
  replace(a.sync_handler_threads, c.sync_handler_threads);
  replace(a.sync_conn_queue_capacity, c.sync_conn_queue_capacity);
  replace(a.async_worker_threads, c.async_worker_threads);
  replace(a.async_max_blocking_threads, c.async_max_blocking_threads);
  // Given paths replace the file's list entirely rather than extending it.
  if (!a.pythonpath.empty()) c.pythonpath = std::move(a.pythonpath);
  replace(a.asgi_event_loop, c.asgi_event_loop);
  set_pair(a.asgi_event_loop_fallback, a.no_asgi_event_loop_fallback, c.asgi_event_loop_fallback);
  replace(a.asgi_submit_timeout_ms, c.asgi_submit_timeout_ms);
  replace(a.asgi_scheduler, c.asgi_scheduler);
  replace(a.asgi_max_inflight, c.asgi_max_inflight);
  replace(a.asgi_send_pool_size, c.asgi_send_pool_size);
  set_pair(a.log_stdout, a.no_log_stdout, c.log_stdout);
  replace(a.log_level, c.log_level);
  replace(a.access_log_format, c.access_log_format);

  // A blank value of these six clears what the file or the environment set (a log file named
  // " " is never what was meant); with a file the others are trimmed like the file's own values,
  // without one they are kept exactly as typed.
  const bool from_file = a.config.has_value();
  auto optional_text = [from_file](std::optional<std::string>& given, std::optional<std::string>& field) {
    if (!given) return;
    if (from_file || trim_unicode(*given).empty()) {
      field = trimmed_or_none(*given);
    } else {
      field = std::move(*given);
    }
  };
  optional_text(a.access_log, c.access_log);
  optional_text(a.error_log, c.error_log);
  optional_text(a.plugin_socket, c.plugin_socket);
  optional_text(a.plugin_auth_token, c.plugin_auth_token);

  replace(a.plugin_drop_policy, c.plugin_drop_policy);
  replace(a.plugin_max_lagged_events, c.plugin_max_lagged_events);
  replace(a.plugin_write_timeout_ms, c.plugin_write_timeout_ms);
  replace(a.plugin_bus_capacity, c.plugin_bus_capacity);
  replace(a.plugin_max_clients, c.plugin_max_clients);
  replace(a.plugin_subscribe_timeout_ms, c.plugin_subscribe_timeout_ms);
  replace(a.plugin_auth_fail_window_secs, c.plugin_auth_fail_window_secs);
  replace(a.plugin_auth_fail_max_attempts, c.plugin_auth_fail_max_attempts);
  replace(a.plugin_acl_mode, c.plugin_acl_mode);
  replace(a.plugin_socket_mode, c.plugin_socket_mode);
  replace(a.metrics_interval_ms, c.metrics_interval_ms);
  set_pair(a.metrics_workers_enabled, a.no_metrics_workers_enabled, c.metrics_workers_enabled);
  set_pair(a.metrics_os_enabled, a.no_metrics_os_enabled, c.metrics_os_enabled);
  set_pair(a.metrics_percentiles_enabled, a.no_metrics_percentiles_enabled, c.metrics_percentiles_enabled);
  replace(a.metrics_top_errors_limit, c.metrics_top_errors_limit);
  optional_text(a.control_socket, c.control_socket);
  optional_text(a.control_auth_token, c.control_auth_token);
  replace(a.control_acl_mode, c.control_acl_mode);
  replace(a.control_socket_mode, c.control_socket_mode);
  set_pair(a.ssl_enabled, a.no_ssl_enabled, c.ssl_enabled);
  replace(a.ssl_certfile, c.ssl_certfile);
  replace(a.ssl_keyfile, c.ssl_keyfile);
  return c;
}

std::vector<std::string> logger_daemon_args(const ServerConfig& c, const std::string& socket) {
  std::vector<std::string> args;
  auto opt = [&args](std::string_view name, std::string_view value) { add_option_value(args, name, value); };
  auto num = [&opt](std::string_view name, std::uint64_t v) { opt(name, std::to_string(v)); };
  auto maybe = [&opt](std::string_view name, const std::optional<std::string>& v) {
    if (v) opt(name, *v);
  };
  auto flag = [&args](bool on, std::string_view name) {
    args.push_back((on ? "--" : "--no-") + std::string(name));
  };

  args.emplace_back("logger-daemon");
  opt("--socket", socket);
  opt("--access-log-format", c.access_log_format);
  maybe("--access-log", c.access_log);
  maybe("--error-log", c.error_log);
  maybe("--plugin-socket", c.plugin_socket);
  if (c.plugin_auth_token) args.emplace_back("--secrets-stdin");  // the token itself: on standard input
  opt("--plugin-drop-policy", c.plugin_drop_policy);
  num("--plugin-max-lagged-events", c.plugin_max_lagged_events);
  num("--plugin-write-timeout-ms", c.plugin_write_timeout_ms);
  num("--plugin-bus-capacity", c.plugin_bus_capacity);
  num("--plugin-max-clients", c.plugin_max_clients);
  num("--plugin-subscribe-timeout-ms", c.plugin_subscribe_timeout_ms);
  num("--plugin-auth-fail-window-secs", c.plugin_auth_fail_window_secs);
  num("--plugin-auth-fail-max-attempts", c.plugin_auth_fail_max_attempts);
  opt("--plugin-acl-mode", c.plugin_acl_mode);
  opt("--plugin-socket-mode", octal_text(c.plugin_socket_mode));
  num("--metrics-interval-ms", c.metrics_interval_ms);
  flag(c.metrics_workers_enabled, "metrics-workers-enabled");
  flag(c.metrics_os_enabled, "metrics-os-enabled");
  flag(c.metrics_percentiles_enabled, "metrics-percentiles-enabled");
  num("--metrics-top-errors-limit", c.metrics_top_errors_limit);
  if (c.log_stdout) args.emplace_back("--log-stdout");
  return args;
}

std::string render_run_banner(const ServerConfig& c, std::uint64_t cpu_count) {
  static constexpr std::string_view kArt =
      "\n"
      "    #   #   #####   ####    #   #    ###    #   #   ####\n"
      "    ## ##   #       #   #   #   #   #   #   ##  #   #\n"
      "    # # #   #       #   #   #   #   #   #   ##  #   #\n"
      "    #   #   ####    ####    #   #   #   #   # # #   ###\n"
      "    #   #   #       # #     #   #   #####   # # #   #\n"
      "    #   #   #       #  #    #   #   #   #   #  ##   #\n"
      "    #   #   #       #   #    # #    #   #   #  ##   #\n"
      "    #   #   #####   #   #     #     #   #   #   #   ####\n"
      "\n\n\n"
      "        Mervane v0.1.1: high-performance WSGI/ASGI server\n"
      "        \n";
  static_assert(kArt.size() == 511);
  static constexpr std::string_view kSeparator =
      "   ═══════════════════════════════════\n";

  std::string out = "\n";
  out += kArt;
  out += "\n";
  out += kSeparator;
  out += "   Address:      " + c.host + ":" + std::to_string(c.port) + "\n";
  out += "   Workers:      " + std::to_string(c.workers.value_or(cpu_count)) + " (" +
         std::string(to_string(c.worker_class)) + ")\n";
  out += "   Interface:    " + std::string(to_string(c.protocol)) + "\n";
  out += std::string("   H2C:          ") + (c.h2c_enabled ? "enabled" : "disabled") + "\n";
  out += "   Timeout:      " + std::to_string(c.worker_timeout) + "s\n";
  out += "   Keepalive:    " + std::to_string(c.keepalive_timeout) + "s\n";
  out += "   Max Conns:    " + std::to_string(c.max_connections) + "\n";
  out += "   App:          " + c.app_module + ":" + c.app_callable + "\n";
  if (!c.pythonpath.empty()) {
    out += "   Python Path:  [";
    for (std::size_t i = 0; i < c.pythonpath.size(); ++i) {
      if (i > 0) out += ", ";
      out += debug_quote(c.pythonpath[i]);
    }
    out += "]\n";
  }
  out += kSeparator;
  out += "\n";
  return out;
}

namespace {

// Starts the logger daemon and keeps it running while the master runs. Its standard output is the
// master's, for the lines of log_stdout; it runs in a process group of its own, so that a
// terminal's Ctrl-C stops the master (which logs its shutdown) but not the daemon that writes
// those lines: the daemon ends by itself once the master is gone, after its workers, whose
// records it waits for up to their worker_timeout.
std::unique_ptr<LoggerSupervisor> start_logger_daemon(const ServerConfig& c, const Server& master) {
  auto prefix = self_launch_prefix();
  if (!prefix) {
    const std::string line = "Warning: no logger daemon, the program cannot be found: " + prefix.error().to_string() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return nullptr;
  }
  std::vector<std::string> argv = std::move(*prefix);
  for (std::string& a : logger_daemon_args(c, master.log_socket)) argv.push_back(std::move(a));
  SpawnOptions options;
  options.null_stdin = true;
  options.new_process_group = true;
  options.env = {{kLoggerMasterPidEnv, std::to_string(::getpid())},
                 {kLoggerWorkerTimeoutEnv, std::to_string(c.worker_timeout)}};
  if (c.plugin_auth_token) {
    ServerConfig secrets;
    secrets.plugin_auth_token = c.plugin_auth_token;  // the daemon needs no other
    options.stdin_data = encode_secrets(secrets);
  }
  return std::make_unique<LoggerSupervisor>(std::move(argv), std::move(options), ::getpid(), master.log);
}

// The start-up report of the background copy that daemon mode starts, on a pipe to the parent:
// warnings first, each "W" and one line of text and a line feed, then "R" once a worker has loaded
// the application and the port accepts, or "F" and the error that stopped the start.
class DaemonReport {
 public:
  explicit DaemonReport(std::optional<std::uint32_t> fd) {
    // Only the pipe daemon mode hands down is taken: a hand-typed number must not close a
    // standard stream or a descriptor the program uses.
    struct stat st {};
    if (!fd || *fd <= 2 || ::fstat(static_cast<int>(*fd), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
    fd_.reset(static_cast<int>(*fd));
    // Workers and the logger daemon must not hold the parent's pipe open.
    ::fcntl(fd_.get(), F_SETFD, FD_CLOEXEC);
  }
  void ready() { send("R"); }
  void failed(const ServerError& e) { send("F" + e.to_string()); }
  void warn(std::string line) {
    std::replace(line.begin(), line.end(), '\n', ' ');
    if (fd_) (void)write_all(fd_.get(), "W" + line + "\n");
  }

 private:
  void send(const std::string& message) {
    if (!fd_) return;
    (void)write_all(fd_.get(), message);
    fd_.reset();
  }
  UniqueFd fd_;
};

Result<void> run_worker_process(const ServerConfig& config, const RunArgs& args, const AppLoader& load_app,
                                DaemonReport& report) {
  if (!args.worker_id) return fail(ServerError::custom("Worker ID required in worker mode"));
  std::optional<PidFile> pid_file;
  if (args.pid) {
    auto p = PidFile::create(*args.pid);
    if (!p) return fail(p.error());
    pid_file.emplace(std::move(*p));
  }
  report.ready();
  auto r = run_worker(config, *args.worker_id, load_app);
  if (!r) {
    ServerError e = ServerError::custom(r.error().debug());
    if (r.error().reported()) e.set_reported();  // by the master, or the worker itself: not again
    return fail(std::move(e));
  }
  return {};
}

// Everything that can be found wrong before a master starts, so that a refused start leaves no
// logger, worker or daemon behind.
Result<void> check_master_start(const ServerConfig& config) {
  if (auto v = ensure_valid_config(config); !v) return fail(v.error());
  if (auto ready = check_startup(config); !ready) return fail(ready.error());
  return {};
}

Result<void> run_master_process(const ServerConfig& config, const RunArgs& args, DaemonReport& report) {
  if (auto r = check_master_start(config); !r) return r;
  std::optional<PidFile> pid_file;  // removed when the master ends in order
  if (args.pid) {
    auto p = PidFile::create(*args.pid);
    if (!p) return fail(p.error());
    pid_file.emplace(std::move(*p));
  }
  // This master runs a logger daemon of its own: a socket of its own keeps a second server on the
  // host from taking it over.
  auto server = new_master_server(clone_server_config(config), master_log_socket_path(::getpid()));
  if (!server) return fail(server.error());
  std::unique_ptr<LoggerSupervisor> logger;
  if (logging_active(config)) logger = start_logger_daemon(config, *server);
  const std::string banner = render_run_banner(config, usable_cpu_count());
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);
  server->on_started = [&report] { report.ready(); };
  server->on_warning = [&report](const std::string& line) {
    report.warn(line);
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
  // A daemon that is not there within a few seconds is not waited for longer: the server serves
  // without its logs rather than not at all (the supervisor goes on starting it).
  server->await_logging = [&logger] {
    if (logger) (void)logger->wait_ready(std::chrono::seconds(5));
  };
  auto r = run_server(*server);
  if (!r) return fail(ServerError::custom(r.error().debug()));
  return {};
}

// Whether `word` gives a secret's option ("--name" then its value, or "--name=value"); `joined`
// tells which.
bool is_secret_option(std::string_view word, bool& joined) {
  for (const ConfigKey& key : kConfigKeys) {
    if (!is_secret_key(key)) continue;
    const std::string name = "--" + std::string(key.option);
    joined = word.starts_with(name + "=");
    if (joined || word == name) return true;
  }
  return false;
}

// The background copy's command line: the list this command was given with its marker added
// right after "run", less the secrets' options, whose values the copy reads from its standard
// input (take_handed_secrets) rather than show them to every local user for the server's life.
// Nothing else is taken away, so no value that happens to read "-d" is lost, and a daemon flag
// inside a group of short flags does no harm: the marker keeps the copy in front.
Result<std::vector<std::string>> daemon_child_args(const std::vector<std::string>& command_line, int report_fd) {
  auto prefix = self_launch_prefix();
  if (!prefix) return fail(prefix.error());
  std::vector<std::string> argv = std::move(*prefix);
  auto run = std::find(command_line.begin() + (command_line.empty() ? 0 : 1), command_line.end(), "run");
  if (run == command_line.end()) return fail(ServerError::custom("Daemon mode: no 'run' in the command line"));
  argv.insert(argv.end(), command_line.begin() + 1, run + 1);
  add_option_value(argv, "--daemon-child", std::to_string(report_fd));
  bool positional = false;  // after "--" every word is a value
  for (auto word = run + 1; word != command_line.end(); ++word) {
    bool joined = false;
    if (!positional && is_secret_option(*word, joined)) {
      if (!joined && word + 1 != command_line.end()) ++word;  // its value goes too
      continue;
    }
    positional = positional || *word == "--";
    argv.push_back(*word);
  }
  return argv;
}

// Waits for the copy's start-up report. Errors: the copy's own error, its early end, or silence.
Result<void> await_daemon_start(int fd, pid_t child) {
  constexpr int kStartTimeoutMs = 60'000;  // importing a large application can take a while
  std::string message;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return fail(ServerError::custom("The daemon (PID " + std::to_string(child) +
                                      ") did not report its start within 60 s; it may still be starting"));
    }
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ServerError::io_error(errno));
    if (n == 0) continue;
    char buf[1024];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(ServerError::io_error(errno));
    if (got == 0) break;
    message.append(buf, static_cast<std::size_t>(got));
  }
  // The copy's warnings are the user's to read: its own standard error is /dev/null.
  while (!message.empty() && message.front() == 'W') {
    const auto end = message.find('\n');
    if (end == std::string::npos) break;
    const std::string line = message.substr(1, end - 1) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    message.erase(0, end + 1);
  }
  std::fflush(stderr);
  if (message == "R") return {};
  if (!message.empty() && message.front() == 'F') return fail(ServerError::custom(message.substr(1)));
  int status = 0;
  std::string how = "without reporting its start";
  if (::waitpid(child, &status, 0) == child) {
    if (WIFEXITED(status)) how = "with exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) how = "on signal " + std::to_string(WTERMSIG(status));
  }
  return fail(ServerError::custom("The daemon ended during its start " + how));
}

// Daemon mode: checks what the copy would check, starts it in a session of its own with its
// standard streams on /dev/null, and returns once it reports that it serves.
Result<void> start_run_daemon(const ServerConfig& config, const RunArgs& args,
                              const std::vector<std::string>& command_line) {
  if (!config.worker_mode) {
    if (auto r = check_master_start(config); !r) return r;
  }
  if (args.pid) {
    if (auto r = ensure_pid_file_free(*args.pid); !r) return r;
  }
  print_line("\U0001F504 Starting daemon...");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(ServerError::io_error(errno));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  auto argv = daemon_child_args(command_line, write_end.get());
  if (!argv) return fail(argv.error());
  SpawnOptions options;
  options.null_stdio = true;
  options.stdin_data = encode_secrets(config);
  options.new_session = true;  // no SIGINT or SIGHUP from the caller's terminal
  options.inherit_fds = {write_end.get()};
  auto child = spawn_process(*argv, options);
  if (!child) return fail(child.error());
  write_end.reset();
  if (auto r = await_daemon_start(read_end.get(), *child); !r) return r;
  print_line("\u2713 Daemon started with PID: " + std::to_string(*child));
  if (args.pid) print_line("  PID file: " + utf8_lossy(*args.pid));
  return {};
}

}  // namespace

Result<void> run_command(RunArgs args, const std::vector<std::string>& command_line, const AppLoader& load_app) {
  // Before anything is opened, and so before the workers and the logger inherit what was.
  hold_standard_streams();
  auto config = assemble_run_config(args);
  if (!config) return fail(config.error());
  if (args.daemon && !args.daemon_child) return start_run_daemon(*config, args, command_line);
  DaemonReport report(args.daemon_child);
  // The background copy's secrets are those its parent resolved, handed on standard input.
  if (args.daemon_child) {
    if (auto taken = take_handed_secrets(*config); !taken) {
      report.failed(taken.error());
      return taken;
    }
  }
  auto r = config->worker_mode ? run_worker_process(*config, args, load_app, report)
                               : run_master_process(*config, args, report);
  if (!r) report.failed(r.error());
  return r;
}

}  // namespace mervane::cli
