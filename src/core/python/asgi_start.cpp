// Placeholder ASGI start-up: the ASGI adapter replaces this file with the executor start-up.
// Until then an ASGI worker loads its application and answers every request with
// "ASGI executor is not initialized".
#include "core/python/app.hpp"

namespace mervane::py {

Result<std::shared_ptr<AppContext>> start_asgi_app_context(const ServerConfig&, PyRef) {
  return std::shared_ptr<AppContext>(PythonAppContext::for_asgi(nullptr));
}

}  // namespace mervane::py
