#include "core/python/app.hpp"

namespace mervane::py {

std::shared_ptr<PythonAppContext> PythonAppContext::for_wsgi(PyRef app) {
  std::shared_ptr<PythonAppContext> ctx(new PythonAppContext());
  ctx->app_ = std::move(app);
  return ctx;
}

std::shared_ptr<PythonAppContext> PythonAppContext::for_asgi(std::shared_ptr<AsgiExecutor> executor) {
  std::shared_ptr<PythonAppContext> ctx(new PythonAppContext());
  ctx->asgi_executor_ = std::move(executor);
  return ctx;
}

}  // namespace mervane::py
