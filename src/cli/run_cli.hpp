// The entry of the `mervane` command line: parse, build the command record, run the subcommand.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/server/server.hpp"

namespace mervane::cli {

// What the command line needs from its host: how a worker loads the Python application.
struct CliHooks {
  AppLoader load_app;
};

// Runs one command line (`args[0]` is the program name) and returns its result; the caller prints
// a failure as "Error: {}". Help and version requests end the process with status 0 (text on
// standard output) and usage errors with status 2 (message on standard error), inside the call,
// both streams flushed.
Result<void> run_cli(const std::vector<std::string>& args, const CliHooks& hooks);

}  // namespace mervane::cli
