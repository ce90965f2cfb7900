// The `run` subcommand: configuration assembly and the start of a worker or the master.
//
// One `run` serves three callers: a user's shell, every worker the master starts (with
// --worker-mode and --worker-id) and the background copy of daemon mode. Errors are returned,
// never printed; the command line's caller prints "Error: {}" with the error's display text.
#pragma once

#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "core/config/server_config.hpp"
#include "core/error.hpp"
#include "core/server/server.hpp"

namespace mervane::cli {

// Builds the one ServerConfig of a `run`: refuses contradictory flag pairs first, then takes the
// sectioned file given by --config (or the core defaults), the MERVANE_ environment, the
// application argument and every other option, in this order of precedence; with --worker-mode
// (a worker started by its master) the environment is skipped, as the master has resolved it
// already. Blank values of the six optional texts (log files, sockets, tokens) unset them. Prints
// only the "Loading configuration from: {}" line (standard output) when --config is given, and a
// warning for each unknown table or key of the file (standard error). Moves the values it keeps
// out of `args`. Errors: the conflicting-flags texts and the application texts
// (Custom), the file's read and parse errors (ConfigError), InvalidWorkerClass and the
// unknown-protocol ConfigError of the file or of --worker-class / --protocol.
Result<ServerConfig> assemble_run_config(RunArgs& args);

// Runs `run` to its end: assembly, then a worker (worker_mode) or the master, holding the --pid
// file while it runs. `load_app` is how a worker loads its Python application. Returns when the
// server stops. With --daemon it checks the configuration, starts a background copy of the
// command (`command_line`, the list the command line was given, program name first) and returns
// once that copy reports it serves, or with the error that stopped it. The copy's command line
// carries no auth token: it reads the tokens its parent resolved from its standard input.
Result<void> run_command(RunArgs args, const std::vector<std::string>& command_line, const AppLoader& load_app);

// The arguments after the launch prefix with which the master starts the logger daemon:
// "logger-daemon", the log socket `socket`, the access-log format, the log files and event-bus
// settings that are set, every numeric setting in decimal, the socket mode in octal digits, one flag of
// each metrics switch and --log-stdout when set. The event-bus token is never among them: with one
// set, --secrets-stdin says that it comes on the daemon's standard input (encode_secrets).
std::vector<std::string> logger_daemon_args(const ServerConfig& config, const std::string& socket);

// The banner and configuration summary the master prints before it runs (every line ends with a
// newline). `cpu_count` stands for `workers` when that is unset.
std::string render_run_banner(const ServerConfig& config, std::uint64_t cpu_count);

}  // namespace mervane::cli
