// The async worker class: a worker process serving its connections as tasks of a multi-threaded
// asio runtime ("async-worker-{id}" threads), one task per accepted connection, at most
// `max_connections` at once. No Python here: the application comes from the AppLoader.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "core/config/server_config.hpp"
#include "core/error.hpp"
#include "core/runtime/unique_fd.hpp"
#include "core/server/server.hpp"

namespace mervane {

// Runs the worker until it stops or is replaced (see worker_signals.hpp; `master`: the pid of the
// master that runs it, if any), its request limit, or ten consecutive accept errors. Blocks the calling thread (which must not hold the Python lock). Errors: the loader's
// error; ConfigError "Invalid bind address: {}" (host names are not resolved); IoError for socket
// creation, listen and registration; RuntimeError "Failed to set SO_REUSEADDR: {}",
// "Failed to set SO_REUSEPORT: {}", "Failed to bind to {}: {}", "Too many consecutive accept
// errors: {}"; RuntimeError when the runtime's threads cannot be started.
// `listener` is the socket the master handed over; when empty the worker binds its own.
Result<void> run_async_worker(const ServerConfig& config, std::uint32_t worker_id, const AppLoader& load_app,
                              UniqueFd listener = {}, std::optional<pid_t> master = std::nullopt);

}  // namespace mervane
