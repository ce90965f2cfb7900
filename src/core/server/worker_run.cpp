// The worker process: load the application, then serve with the configured worker class.
#include <unistd.h>

#include <chrono>
#include <string>

#include "core/logging/log_client.hpp"
#include "core/server/async_worker.hpp"
#include "core/server/request_limit.hpp"
#include "core/server/server.hpp"
#include "core/server/sync_worker.hpp"

namespace mervane {
namespace {

std::string worker_line(std::uint32_t id, const char* what) {
  return "[Worker " + std::to_string(id) + "] " + what + " (PID: " + std::to_string(::getpid()) + ")";
}

Result<void> run_sync_worker_process(const ServerConfig& config, std::uint32_t worker_id, const AppLoader& load_app) {
  SharedLogHandle log = make_log_handle(config, worker_id);
  emit_log(log, LogLevel::Info, [&] { return worker_line(worker_id, "Process started"); });
  auto shared_config = std::make_shared<const ServerConfig>(config);
  emit_log(log, LogLevel::Info, [&] { return worker_line(worker_id, "Initializing process worker"); });
  auto app = load_app(*shared_config);
  if (!app) return fail(app.error());
  emit_log(log, LogLevel::Info, [&] {
    return "[Worker " + std::to_string(worker_id) + "] Loaded Python application: " + config.app_module + ":" +
           config.app_callable;
  });

  SyncWorkerStart start;
  start.request_limit = effective_max_requests(config, worker_id);
  start.handler = HandlerContext{*app, config.protocol == ProtocolType::Asgi, config.strict_http};
  start.config = shared_config;
  start.log = log;
  start.app = *app;
  start.buffers = BufferPool(config.buffer_size);
  start.worker_id = worker_id;
  Result<void> result = run_sync_worker(std::move(start));
  emit_log(log, LogLevel::Info, [&] { return worker_line(worker_id, "Process exiting"); });
  // The process ends soon after this returns: give the log client a moment to ship the last lines.
  (void)log->sender.flush(std::chrono::seconds(1));
  return result;
}

}  // namespace

// The one place that chooses the worker class. The async branch belongs to the async worker.
Result<void> run_worker(const ServerConfig& config, std::uint32_t worker_id, const AppLoader& load_app) {
  if (config.worker_class == WorkerClass::Async) return run_async_worker(config, worker_id, load_app);
  return run_sync_worker_process(config, worker_id, load_app);
}

}  // namespace mervane
