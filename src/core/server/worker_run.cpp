#include "core/server/async_worker.hpp"
#include "core/server/server.hpp"

namespace mervane {

Result<void> run_worker(const ServerConfig& config, std::uint32_t worker_id, const AppLoader& load_app) {
  if (config.worker_class == WorkerClass::Async) return run_async_worker(config, worker_id, load_app);
  return fail(ServerError::runtime_error("worker run is not available yet"));
}

}  // namespace mervane
