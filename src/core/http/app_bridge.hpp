// The seam between the HTTP engine and the application bridge.
//
// The engine never includes Python: it calls the application through AppContext, which the Python
// bridge implements (WSGI and ASGI) and tests replace with a fake application. An AppContext is
// shared (std::shared_ptr) by the worker, every connection and every HTTP/2 stream; the last holder
// may release it from any thread, so implementations must not require the Python lock in their
// destructor (defer instead).
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/error.hpp"
#include "core/http/request.hpp"
#include "core/http/request_quota.hpp"

namespace mervane {

class BlockingPool;
struct HttpRequest;
struct HttpResponse;

class AppContext {
 public:
  virtual ~AppContext() = default;

  // WSGI call on a sync handler thread that holds no Python lock; the implementation takes and
  // gives back the lock itself. `request` has its body already read. Any failure of the application
  // comes back as the error (the caller answers it with an error response and closes).
  virtual Result<HttpResponse> call_wsgi_app(const HttpRequest& request) = 0;

  // ASGI request entry used by the asynchronous engines once the request checks have passed.
  // Completes with the response to send or with the error to answer. Must never block the calling
  // runtime thread. Dropping the coroutine before it completes must release whatever it holds.
  virtual asio::awaitable<Result<HttpResponse>> call_asgi_app(const HttpRequest& request) = 0;
};

// What a worker hands its engine with every connection.
struct HandlerContext {
  std::shared_ptr<AppContext> app;
  bool is_asgi = false;
  bool strict_http = false;
  // The worker's request limit and stop; absent: no limit, and connections are kept as long as
  // the client wants.
  std::shared_ptr<RequestQuota> quota{};
  // The runtime's threads for file opens and reads (async worker); absent: they run in place.
  std::shared_ptr<BlockingPool> blocking{};
};

// One optional shared counter per worker: the engines add one per request whose head and body
// were read (HTTP/1) or per accepted stream (HTTP/2).
using RequestCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// Counts a request that an HTTP/1 loop has read; true when the connection must close after its
// response (the worker's quota says so).
inline bool count_request(const HandlerContext& ctx, const RequestCounter& counter) {
  if (!counter) return ctx.quota && ctx.quota->stopping();
  if (ctx.quota) return ctx.quota->count(*counter);
  counter->fetch_add(1, std::memory_order_relaxed);
  return false;
}

// Marks `error` as a failure of the application (ServerError::application_failure), so that its
// response tells the client only that the server failed, and reports it unless it was reported
// already (report_error, ServerError::reported): "Application error in {method} {path}: {display
// text}" naming the request it failed (its path without the query, which may hold secrets; invalid
// UTF-8 replaced), then the traceback when it has one. Returns it to be answered. Where the bridge
// hands the engine an error the application caused, it passes it through here, so each failure is
// reported once, wherever it is found. The last form, for a failure outside any request, reports
// "Application error: {display text}".
ServerError application_failure(ServerError error, const HttpRequest& request);
ServerError application_failure(ServerError error, HttpMethod method, std::string_view path);
ServerError application_failure(ServerError error);

// The request entry of the asynchronous engines (HTTP/1 async loop and HTTP/2 streams): runs the
// first two request checks, then calls ASGI (call_asgi_app) or, for a WSGI worker, call_wsgi_app
// in place. Defined with the request checks.
asio::awaitable<Result<HttpResponse>> handle_asgi_request(const HandlerContext& ctx,
                                                          const HttpRequest& request);

}  // namespace mervane
