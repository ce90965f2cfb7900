#include "core/logging/daemon.hpp"

namespace mervane {

Result<void> run_logger_daemon(const LoggerDaemonSettings& settings) {
  return fail(ServerError::runtime_error("Logger daemon not available yet"));
}

}  // namespace mervane
