/*
 * Routes a request to the Python application through whichever side the handle was built with, a
 * WSGI object or an ASGI executor. The WSGI call blocks until it has a result, while the ASGI call
 * returns an awaitable.
 */
#include "core/python/app.hpp"

#include "core/python/asgi/executor.hpp"

namespace mervane::py {

std::shared_ptr<PythonAppContext> PythonAppContext::for_wsgi(PyRef app, WsgiServerInfo server) {
  std::shared_ptr<PythonAppContext> ctx(new PythonAppContext());
  ctx->app_ = std::move(app);
  ctx->server_ = std::move(server);
  return ctx;
}

std::shared_ptr<PythonAppContext> PythonAppContext::for_asgi(std::shared_ptr<AsgiExecutor> executor) {
  std::shared_ptr<PythonAppContext> ctx(new PythonAppContext());
  ctx->asgi_executor_ = std::move(executor);
  return ctx;
}

Result<HttpResponse> PythonAppContext::call_wsgi_app(const HttpRequest& request) {
  // The py:: is needed: unqualified, the name would find this member function instead of the
  // adapter's.
  Result<HttpResponse> r = py::call_wsgi_app(app_.get(), server_, request);
  if (!r) return fail(application_failure(std::move(r.error()), request));
  return r;
}

namespace {
// A coroutine, because call_asgi_app() is a plain function and can deliver an error only through
// an awaitable.
asio::awaitable<Result<HttpResponse>> no_executor() {
  co_return fail(ServerError::runtime_error("ASGI executor is not initialized"));
}
}  // namespace

// Hands back the executor's own awaitable instead of wrapping it in another coroutine frame: this
// runs once per request.
asio::awaitable<Result<HttpResponse>> PythonAppContext::call_asgi_app(const HttpRequest& request) {
  if (!asgi_executor_) return no_executor();
  return asgi_executor_->run(request);
}

}  // namespace mervane::py
