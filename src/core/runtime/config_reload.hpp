// Reading a configuration for the master's reload command.
#pragma once

#include <string>

#include "core/config/server_config.hpp"
#include "core/error.hpp"

namespace mervane {

// Reads the flat-layout TOML file at `path`, sets its config_path to `path` and validates it.
// Errors: ConfigError "Failed to read config: {system error}", ConfigError "Invalid TOML: {reader
// text}" (a sectioned file is refused here), or the InvalidConfig of validation.
Result<ServerConfig> read_reload_config(const std::string& path);

}  // namespace mervane
