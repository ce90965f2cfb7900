// MERVANE_ environment overrides: 34 keys that the process environment may change. Only the
// `run` command applies them, after the file (or the core defaults) and before its options.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/server_config.hpp"

namespace mervane {

// Returns a variable's raw value, or nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Applies every MERVANE_ variable in its fixed order. Never fails: a variable that is unset, not
// valid UTF-8 or not acceptable for its key leaves that key unchanged, silently. Reads the process
// environment without guarding against concurrent changes to it.
void apply_env_overrides(ServerConfig& config);
// The same over a given environment (tests).
void apply_env_overrides(ServerConfig& config, const EnvLookup& lookup);

}  // namespace mervane
