#include "core/server/server.hpp"

namespace mervane {

Result<void> run_worker(const ServerConfig&, std::uint32_t, const AppLoader&) {
  return fail(ServerError::runtime_error("worker run is not available yet"));
}

}  // namespace mervane
