#include <unistd.h>

#include <cstdio>

#include "core/config/validation.hpp"
#include "core/control/control_server.hpp"
#include "core/runtime/exit_flush.hpp"
#include "core/server/master_signals.hpp"
#include "core/server/server.hpp"

namespace mervane {
namespace {

// What a stop that was not graceful had to do, for its last line.
std::string stop_outcome(const StopSummary& stop) {
  if (stop.killed) return "its workers were killed at once";
  std::string text;
  if (stop.cut_requests > 0) {
    text = std::to_string(stop.cut_requests) + (stop.cut_requests == 1 ? " request was" : " requests were") +
           " cut at the end of worker_timeout";
  }
  if (stop.forced > 0) {
    if (!text.empty()) text += "; ";
    text += std::to_string(stop.forced) + (stop.forced == 1 ? " worker was" : " workers were") +
            " forced to exit at the end of worker_timeout";
  }
  return text;
}

std::string master_prefix() { return "[Master " + std::to_string(::getpid()) + "] "; }

void warn(const Server& server, const std::string& line) {
  if (server.on_warning) {
    server.on_warning(line);
    return;
  }
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::unique_ptr<control::ControlServer> start_control_server(const Server& server, const WorkerManager& m) {
  const bool wanted = server.config->read([](const ServerConfig& c) { return c.control_socket.has_value(); });
  if (!wanted) return nullptr;
  control::ControlState state{server.config, m.snapshots, m.commands, server.started,
                              static_cast<std::uint32_t>(m.master_pid)};
  auto started = control::ControlServer::start(std::move(state), server.log, server.shutdown);
  if (!started) {
    emit_log(server.log, LogLevel::Error, [&] { return "[Control] Control IPC failed: " + started.error().to_string(); });
    // Not only in a log file: a deploy script's ControlClient() would otherwise reach whichever
    // server holds the path (another application's, say) and stop that one.
    warn(server, "Warning: this server runs without a control socket: " + started.error().to_string() +
                     ". Give it a socket of its own with --control-socket PATH.");
    return nullptr;
  }
  return std::move(*started);
}

Result<void> run_master_path(Server& server) {
  const std::uint64_t n = server.config->read([](const ServerConfig& c) {
    return resolved_worker_count(c);
  });
  emit_log(server.log, LogLevel::Info,
           [&] { return "[Master] Mervane 0.1.0 starting with " + std::to_string(n) + " workers"; });

  WorkerManager m = new_worker_manager(server.config, server.log, server.shutdown);
  m.timing = server.timing;
  m.log_socket = server.log_socket;

  // Bound before any worker starts, so that a server reported running can be reached. A failure
  // leaves the master without a control socket, never without its workers.
  const auto control = start_control_server(server, m);

  const auto signals = MasterSignals::start(server.log, server.shutdown, server.hurry);
  m.hurry = server.hurry;
  m.on_ready = server.on_started;
  // The workers log into the logger daemon, and the port must not answer before its sockets do.
  if (server.await_logging) server.await_logging();

  emit_log(server.log, LogLevel::Info, [&] {
    return master_prefix() + "Spawning " + std::to_string(n) + " worker processes";
  });
  // A half-started server would keep serving after run_server reported that it could not
  // start: start_workers stops what it started before returning a spawn error.
  if (auto r = start_workers(m, n); !r) return r;
  emit_log(server.log, LogLevel::Info, [&] {
    const auto cls = server.config->read([](const ServerConfig& c) { return c.worker_class; });
    return std::string("[Master] \u2713 All workers spawned successfully (") + std::string(to_string(cls)) + ")";
  });

  auto monitored = monitor_workers(m);
  // A master whose every worker failed has said why already.
  if (!monitored && !m.gave_up) {
    emit_log(server.log, LogLevel::Error, [&] { return "[Master] Monitor error: " + monitored.error().to_string(); });
  }
  // The monitor loop stops the workers at a shutdown; after a failure they are stopped here.
  const StopSummary stop = shutdown_workers(m, true);
  if (stop.graceful()) {
    emit_log(server.log, LogLevel::Info, "[Master] \u2713 Mervane Server stopped gracefully");
  } else {
    emit_log(server.log, LogLevel::Warn, [&] { return "[Master] Mervane Server stopped: " + stop_outcome(stop); });
  }
  // The process ends soon after this returns: its last lines go first.
  (void)flush_log_before_exit(server.log);
  // A master that lost a worker it could not start again did not end by request: say so.
  return monitored;
}

}  // namespace

Result<Server> new_master_server(ServerConfig config, std::string log_socket) {
  if (auto valid = ensure_valid_config(config); !valid) return fail(valid.error());
  Server s;
  s.started = std::chrono::steady_clock::now();
  s.log_socket = std::move(log_socket);
  s.log = make_log_handle(config, std::nullopt, s.log_socket);
  emit_log(s.log, LogLevel::Info, [&] {
    return "Initializing Mervane Master Server on " + config.host + ":" + std::to_string(config.port) +
           " (PID: " + std::to_string(::getpid()) + ")";
  });
  s.config = std::make_shared<LockedConfig>(std::move(config));
  s.shutdown = std::make_shared<std::atomic<bool>>(false);
  s.hurry = std::make_shared<std::atomic<bool>>(false);
  s.worker_mode = false;
  return s;
}

Result<void> run_server(Server& server, const AppLoader& load_app) {
  if (server.worker_mode) {
    if (!server.worker_id) return fail(ServerError::runtime_error("Worker ID not set"));
    return run_worker(server.config->copy(), *server.worker_id, load_app);
  }
  return run_master_path(server);
}

Result<void> run_master(const ServerConfig& config) {
  auto server = new_master_server(config);
  if (!server) return fail(server.error());
  return run_server(*server);
}

}  // namespace mervane
