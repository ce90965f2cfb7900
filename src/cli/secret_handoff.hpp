// Handing secrets (the auth tokens) from `run` to the processes it starts: the logger daemon and
// the background copy of daemon mode.
//
// A command line is public on a multi-user host (ps, /proc/PID/cmdline), so a child gets its
// secrets on its standard input instead: a pipe that holds them and then ends
// (SpawnOptions::stdin_data), which the child reads once at its start.
//
// Not thread-safe: take_handed_secrets() belongs to the start of a child's command, before it
// starts any thread of its own.
#pragma once

#include <string>

#include "core/config/server_config.hpp"
#include "core/error.hpp"

namespace mervane::cli {

// The secrets of `config` (set or not, each of kSecretFields) as the bytes of a child's standard
// input.
std::string encode_secrets(const ServerConfig& config);

// Reads standard input to its end and puts the secrets it carries into `config`: each secret field
// becomes exactly what the parent had, set or not. Standard input is /dev/null afterwards. Errors:
// Custom "Could not read the secrets handed on standard input: {}" (a read error, more than
// kMaxStdinData bytes, or bytes that are not encode_secrets' form).
Result<void> take_handed_secrets(ServerConfig& config);

}  // namespace mervane::cli
