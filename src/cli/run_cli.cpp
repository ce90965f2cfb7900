/*
 * Turns an argument list into one subcommand call: the parsed matches become a variant of argument
 * records, and visiting it with Dispatch picks the handler by the record's type, whose result goes
 * back to the caller.
 */
#include "cli/run_cli.hpp"

#include <cstdio>
#include <cstdlib>

#include "cli/cli_command.hpp"
#include "cli/commands.hpp"
#include "cli/config_commands.hpp"
#include "cli/pid_commands.hpp"
#include "cli/project_templates.hpp"
#include "cli/run_command.hpp"
#include "cli/secret_handoff.hpp"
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

// Holds references only, so it must not outlive the run_cli call that builds it.
struct Dispatch {
  const std::vector<std::string>& args;
  const CliHooks& hooks;

  // The raw command line goes along with the record because daemon mode rebuilds the background
  // copy's arguments from it.
  Result<void> operator()(RunArgs& a) const { return run_command(std::move(a), args, hooks.load_app); }
  Result<void> operator()(InitArgs& a) const { return init_command(a); }
  Result<void> operator()(ConfigCommands& c) const {
    if (auto* show = std::get_if<ConfigShow>(&c)) return config_show_command(*show);
    // std::get throws if the variant holds another type, so a new config subcommand needs its own
    // branch above.
    return config_validate_command(std::get<ConfigValidate>(c));
  }
  Result<void> operator()(StatusArgs& a) const { return status_command(a); }
  Result<void> operator()(RestartArgs& a) const { return restart_command(a); }
  Result<void> operator()(StopArgs& a) const { return stop_command(a); }
  Result<void> operator()(CheckArgs& a) const { return check_command(a); }
  // The daemon builds and drives its own single-threaded runtime for its whole life.
  Result<void> operator()(LoggerDaemonArgs& a) const {
    if (a.secrets_stdin) {
      // A scratch config receives the secrets; only the plugin token is passed on, and a failed
      // read returns before the daemon runs.
      ServerConfig handed;
      if (auto taken = take_handed_secrets(handed); !taken) return taken;
      a.plugin_auth_token = std::move(handed.plugin_auth_token);
    }
    return run_logger_daemon(a);
  }
};

}  // namespace

Result<void> run_cli(const std::vector<std::string>& args, const CliHooks& hooks) {
  ParseOutcome parsed = parse_command_line(args);
  if (auto* e = std::get_if<ParseExit>(&parsed)) exit_with(*e);
  auto command = commands_from_matches(std::get<Matches>(parsed));
  // exit_with does not return, so the dereference below always has a record.
  if (!command) exit_with(ParseExit{2, {}, "error: " + command.error().message + "\n"});
  return std::visit(Dispatch{args, hooks}, *command);
}

}  // namespace mervane::cli
