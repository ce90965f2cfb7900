// The worker process: load the application, then serve with the configured worker class.
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/logging/log_client.hpp"
#include "core/runtime/exit_flush.hpp"
#include "core/runtime/master_link.hpp"
#include "core/runtime/stop_deadline.hpp"
#include "core/server/async_worker.hpp"
#include "core/server/request_limit.hpp"
#include "core/server/server.hpp"
#include "core/server/sync_worker.hpp"
#include "core/server/worker_signals.hpp"

namespace mervane {
namespace {

std::string worker_line(std::uint32_t id, const char* what) {
  return "[Worker " + std::to_string(id) + "] " + what + " (PID: " + std::to_string(::getpid()) + ")";
}

Result<void> run_sync_worker_process(const ServerConfig& config, std::uint32_t worker_id, const AppLoader& load_app,
                                     UniqueFd listener, std::optional<pid_t> master) {
  SharedLogHandle log = make_log_handle(config, worker_id);
  set_process_log(log);  // the application's failures are reported through it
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
  start.listener = std::move(listener);
  start.master = master;
  Result<void> result = run_sync_worker(std::move(start));
  StopDeadline::finishing();
  emit_log(log, LogLevel::Info, [&] { return worker_line(worker_id, "Process exiting"); });
  // The process ends soon after this returns: its last records (access ones among them) go first.
  (void)flush_log_before_exit(log);
  return result;
}

}  // namespace

// The one place that chooses the worker class. The async branch belongs to the async worker.
Result<void> run_worker(const ServerConfig& config, std::uint32_t worker_id, const AppLoader& load_app) {
  InheritedLink link = adopt_inherited_link(config.backlog);
  // A replacement that comes while the application loads is kept for the worker to act on once
  // it serves. (A failure here fails the worker class's signal watch again, which says so.)
  (void)prepare_worker_signals();
  if (link.master_pid) stop_when_master_exits(*link.master_pid);
  Result<void> result =
      config.worker_class == WorkerClass::Async
          ? run_async_worker(config, worker_id, load_app, std::move(link.listener), link.master_pid)
          : run_sync_worker_process(config, worker_id, load_app, std::move(link.listener), link.master_pid);
  if (!result) {
    ServerError& error = result.error();
    // The error and, when the application failed to load, where: the traceback.
    std::string text = error.to_string();
    if (!error.traceback().empty()) text += "\n" + error.traceback();
    // The master reports it, once for all the workers that fail alike, and names it when it gives
    // up on them; it cannot read their output. A worker on its own reports a traceback itself.
    if (notify_master(WorkerNotice::Kind::Failed, text)) {
      error.set_reported();
    } else if (!error.traceback().empty()) {
      report_error(std::move(text));
      (void)flush_log_before_exit(process_log());
      error.set_reported();
    }
  }
  return result;
}

}  // namespace mervane
