// Process entry points of the server runtime: a worker process and the master process.
//
// Neither includes Python: a worker obtains its application through the AppLoader the caller
// passes in (the Python bridge provides the real one; tests pass a fake application).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/config/server_config.hpp"
#include "core/error.hpp"
#include "core/http/app_bridge.hpp"

namespace mervane {

// Loads the application named by the configuration and builds the worker's shared handle onto it
// (for ASGI, with its executor). Called once per worker process, on the thread that runs the worker.
using AppLoader = std::function<Result<std::shared_ptr<AppContext>>(const ServerConfig& config)>;

// Runs one worker process until it stops (signal, request limit or fatal error): loads the
// application, binds host:port with SO_REUSEADDR and SO_REUSEPORT and serves with the configured
// worker class. `worker_id` is the index the master gave this worker.
Result<void> run_worker(const ServerConfig& config, std::uint32_t worker_id, const AppLoader& load_app);

// Runs the master process until shutdown: spawns, monitors, restarts and stops the workers.
Result<void> run_master(const ServerConfig& config);

}  // namespace mervane
