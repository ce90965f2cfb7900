// Process entry points of the server runtime: a worker process and the master process.
//
// Neither includes Python: a worker obtains its application through the AppLoader the caller
// passes in (the Python bridge provides the real one; tests pass a fake application).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/config/server_config.hpp"
#include "core/error.hpp"
#include "core/http/app_bridge.hpp"
#include "core/logging/log_client.hpp"
#include "core/runtime/locked_config.hpp"
#include "core/runtime/worker_manager.hpp"

namespace mervane {

// Loads the application named by the configuration and builds the worker's shared handle onto it
// (for ASGI, with its executor). Called once per worker process, on the thread that runs the worker.
using AppLoader = std::function<Result<std::shared_ptr<AppContext>>(const ServerConfig& config)>;

// Runs one worker process until it stops (signal, request limit or fatal error): loads the
// application, binds host:port with SO_REUSEADDR and SO_REUSEPORT and serves with the configured
// worker class. `worker_id` is the index the master gave this worker.
Result<void> run_worker(const ServerConfig& config, std::uint32_t worker_id, const AppLoader& load_app);

// The record of a running server process. The caller owns it; run_server borrows it. Copies share
// the configuration, the log handle and the shutdown flag.
struct Server {
  std::optional<std::uint32_t> worker_id;  // absent in a master
  std::chrono::steady_clock::time_point started;
  SharedLockedConfig config;
  SharedLogHandle log;
  // Set by SIGTERM/SIGINT, by a shutdown command, or by the owner (e.g. the Python server class
  // stopping a master it runs in the background): the master then stops its workers and returns.
  ShutdownFlag shutdown;
  // Set by a second SIGTERM/SIGINT: the workers' graceful stop is cut short.
  ShutdownFlag hurry;
  bool worker_mode = false;
  // Master: the log socket of its log client, its workers and its logger daemon, if any.
  std::string log_socket;
  // The supervisor's clocks (production defaults).
  MonitorTiming timing;
  // Master: called before the first worker is spawned, to wait (bounded) until the logger
  // daemon's sockets accept, so that once the port answers every socket the server announced is
  // there. Optional.
  std::function<void()> await_logging;
  // Master: called once, when a worker first reports that it has loaded the application and
  // accepts on the port. Optional.
  std::function<void()> on_started;
  // Master: a start-up problem the operator must hear of although the server runs on (another
  // server holds the control socket, say), in one line. The master logs it too. When unset it is
  // written to standard error.
  std::function<void(const std::string&)> on_warning;
};

// Validates `config`, opens the master's log client on `log_socket` (handed on to its workers) and
// logs "Initializing Mervane Master Server on {host}:{port} (PID: {pid})". A master that starts a
// logger daemon of its own passes that daemon's socket (master_log_socket_path); one that does not
// (the Python server class) keeps log_socket_path(), where a daemon run by hand listens. The record
// is always in the master role, whatever config.worker_mode says. Errors: the InvalidConfig of
// validation.
Result<Server> new_master_server(ServerConfig config, std::string log_socket = log_socket_path());

// Runs the server until it stops. In the master role: installs the signal handlers (SIGTERM and
// SIGINT stop the master, a second one cuts the workers' graceful stop short; SIGHUP, SIGUSR1,
// SIGUSR2 and SIGTTIN are logged, SIGTTOU ignored), starts the control socket, waits for the
// logger daemon (await_logging), spawns the workers (the configured count,
// or the usable CPU count when unset), supervises them until shutdown and stops them. Errors: the
// first spawn failure at start-up (the workers already started are stopped first), or the monitor
// loop's failure to start a worker again (after the workers were stopped). In the worker role it
// runs run_worker with `load_app`.
Result<void> run_server(Server& server, const AppLoader& load_app = {});

// new_master_server followed by run_server: the master process until shutdown.
Result<void> run_master(const ServerConfig& config);

}  // namespace mervane
