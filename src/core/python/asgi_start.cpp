// The ASGI start-up that application loading hands over to, and the ASGI request path of the
// Python application handle.
#include "core/python/app.hpp"
#include "core/python/asgi/executor.hpp"

namespace mervane::py {

Result<std::shared_ptr<AppContext>> start_asgi_app_context(const ServerConfig& config, PyRef app) {
  auto ex = AsgiExecutor::start(config, std::move(app));
  if (!ex) return fail(ex.error());
  return std::shared_ptr<AppContext>(PythonAppContext::for_asgi(std::move(*ex)));
}

}  // namespace mervane::py
