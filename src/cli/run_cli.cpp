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
  Result<void> operator()(LoggerDaemonArgs& a) const { return run_logger_daemon(a); }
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
