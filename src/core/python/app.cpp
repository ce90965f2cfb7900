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
  return py::call_wsgi_app(app_.get(), server_, request);
}

asio::awaitable<Result<HttpResponse>> PythonAppContext::call_asgi_app(const HttpRequest& request) {
  if (!asgi_executor_) co_return fail(ServerError::runtime_error("ASGI executor is not initialized"));
  co_return co_await asgi_executor_->run(request);
}

}  // namespace mervane::py
