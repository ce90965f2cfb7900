// `config show`, `config validate` and `check`: what a configuration file holds and whether a
// server would accept it, without starting anything. They read the sectioned layout that `init`
// writes and `run --config` reads, and also the flat layout (ServerConfig.to_toml): a file with
// one of the sectioned tables at its top level is sectioned, any other file is read as flat.
#pragma once

#include "cli/commands.hpp"
#include "core/error.hpp"

namespace mervane::cli {

// Prints the main settings of the file; does not validate.
Result<void> config_show_command(const ConfigShow& args);
// Prints "✓ Configuration is valid" or returns the refusing error.
Result<void> config_validate_command(const ConfigValidate& args);
// Loads, validates and summarises the file, listing its warnings (unknown keys of a sectioned
// file among them) or its errors, and how to start a server with it.
Result<void> check_command(const CheckArgs& args);

}  // namespace mervane::cli
