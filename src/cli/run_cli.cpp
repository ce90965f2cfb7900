#include "cli/run_cli.hpp"

#include <cstdio>
#include <cstdlib>

#include "cli/cli_command.hpp"
#include "cli/commands.hpp"
#include "cli/run_command.hpp"
#include "core/logging/daemon.hpp"

namespace mervane::cli {

namespace {

[[noreturn]] void exit_with(const ParseExit& e) {
  std::fwrite(e.out.data(), 1, e.out.size(), stdout);
  std::fwrite(e.err.data(), 1, e.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(e.status);
}

Result<void> not_available(std::string_view what) {
  return fail(ServerError::custom("The '" + std::string(what) + "' command is not available yet"));
}

LoggerDaemonSettings settings_from(LoggerDaemonArgs&& a) {
  LoggerDaemonSettings s;
  s.socket = std::move(a.socket);
  s.access_log = std::move(a.access_log);
  s.error_log = std::move(a.error_log);
  s.access_log_format = std::move(a.access_log_format);
  s.log_stdout = a.log_stdout;
  s.plugin_socket = std::move(a.plugin_socket);
  s.plugin_auth_token = std::move(a.plugin_auth_token);
  s.plugin_drop_policy = std::move(a.plugin_drop_policy);
  s.plugin_max_lagged_events = a.plugin_max_lagged_events;
  s.plugin_write_timeout_ms = a.plugin_write_timeout_ms;
  s.plugin_bus_capacity = a.plugin_bus_capacity;
  s.plugin_max_clients = a.plugin_max_clients;
  s.plugin_subscribe_timeout_ms = a.plugin_subscribe_timeout_ms;
  s.plugin_auth_fail_window_secs = a.plugin_auth_fail_window_secs;
  s.plugin_auth_fail_max_attempts = a.plugin_auth_fail_max_attempts;
  s.plugin_acl_mode = std::move(a.plugin_acl_mode);
  s.plugin_socket_mode = a.plugin_socket_mode;
  s.metrics_interval_ms = a.metrics_interval_ms;
  s.metrics_workers_enabled = a.metrics_workers_enabled;
  s.metrics_os_enabled = a.metrics_os_enabled;
  s.metrics_percentiles_enabled = a.metrics_percentiles_enabled;
  s.metrics_top_errors_limit = a.metrics_top_errors_limit;
  return s;
}

struct Dispatch {
  const CliHooks& hooks;

  Result<void> operator()(RunArgs& a) const { return run_command(std::move(a), hooks.load_app); }
  Result<void> operator()(InitArgs&) const { return not_available("init"); }
  Result<void> operator()(ConfigCommands& c) const {
    return not_available(std::holds_alternative<ConfigShow>(c) ? "config show" : "config validate");
  }
  Result<void> operator()(StatusArgs&) const { return not_available("status"); }
  Result<void> operator()(RestartArgs&) const { return not_available("restart"); }
  Result<void> operator()(StopArgs&) const { return not_available("stop"); }
  Result<void> operator()(CheckArgs&) const { return not_available("check"); }
  // The daemon builds and drives its own single-threaded runtime for its whole life.
  Result<void> operator()(LoggerDaemonArgs& a) const { return run_logger_daemon(settings_from(std::move(a))); }
};

}  // namespace

Result<void> run_cli(const std::vector<std::string>& args, const CliHooks& hooks) {
  ParseOutcome parsed = parse_command_line(args);
  if (auto* e = std::get_if<ParseExit>(&parsed)) exit_with(*e);
  auto command = commands_from_matches(std::get<Matches>(parsed));
  if (!command) exit_with(ParseExit{2, {}, "error: " + command.error().message + "\n"});
  return std::visit(Dispatch{hooks}, *command);
}

}  // namespace mervane::cli
