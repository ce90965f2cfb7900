#include "core/server/server.hpp"

namespace mervane {

Result<void> run_master(const ServerConfig&) {
  return fail(ServerError::runtime_error("master run is not available yet"));
}

}  // namespace mervane
