// PythonAppContext: the worker's shared handle onto its Python application, the real AppContext.
//
// For WSGI it holds the application object and no executor; for ASGI it holds the executor (which
// owns the application through its dispatch lanes) and no application object. Thread-safe: every
// call takes the interpreter lock itself. The last reference may be dropped on any thread without
// the lock (the application reference is then released later, see PyRef), but dropping an ASGI
// handle joins the executor's threads, so never drop the last one while holding the lock.
#pragma once
// The server facts of the WSGI environ come from the configuration: every connection of a worker
// arrives on its one listener, over TLS exactly when `ssl_enabled` is set.

#include <memory>

#include "core/config/server_config.hpp"
#include "core/http/app_bridge.hpp"
#include "core/python/py_ref.hpp"
#include "core/python/wsgi/wsgi_adapter.hpp"

namespace mervane::py {

// The ASGI executor (event-loop thread and dispatch lanes), defined by the ASGI adapter.
class AsgiExecutor;

class PythonAppContext final : public AppContext {
 public:
  // `server` fills the environ's scheme and the server address used without a Host header.
  static std::shared_ptr<PythonAppContext> for_wsgi(PyRef app, WsgiServerInfo server = {});
  static std::shared_ptr<PythonAppContext> for_asgi(std::shared_ptr<AsgiExecutor> executor);

  // Runs the WSGI application for one request (the WSGI adapter). Every error is an application
  // failure (application_failure: reported, and answered without its text), RuntimeError "WSGI app
  // is not initialized" included, when this handle holds no application.
  Result<HttpResponse> call_wsgi_app(const HttpRequest& request) override;

  // Submits the request to the ASGI executor. RuntimeError "ASGI executor is not initialized"
  // when this handle holds none.
  asio::awaitable<Result<HttpResponse>> call_asgi_app(const HttpRequest& request) override;

  PyObject* app() const noexcept { return app_.get(); }
  const std::shared_ptr<AsgiExecutor>& asgi_executor() const noexcept { return asgi_executor_; }

 private:
  PythonAppContext() = default;
  // Released in this order: the application, then the executor.
  std::shared_ptr<AsgiExecutor> asgi_executor_;
  PyRef app_;
  WsgiServerInfo server_;
};

// The ASGI start-up that loading hands over to once the application object is checked: builds the
// executor around `app` and returns the handle holding it. Defined by the ASGI adapter.
Result<std::shared_ptr<AppContext>> start_asgi_app_context(const ServerConfig& config, PyRef app);

}  // namespace mervane::py
