// The ASGI executor of a worker: the event-loop thread "mervane-asgi-loop", the dispatch lanes
// that carry requests to it, the in-flight limit and the send-buffer pool.
//
// Teardown order: the executor's share of the loop handles, then the lanes (each stops the loop
// watching its queue, then drops its own share), so the loop is stopped and joined only after the
// last lane is gone. Never destroy the executor on a thread that holds the interpreter lock.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "core/asgi/request_entry.hpp"
#include "core/config/server_config.hpp"
#include "core/error.hpp"
#include "core/python/py_ref.hpp"

namespace mervane::py {

struct LoopHandles;

class AsgiExecutor {
 public:
  // Validates the scheduler and loop names, starts the event-loop thread (waiting at most 5 s for
  // it) and builds the lanes. Runs without the interpreter lock. Errors: ConfigError for an
  // invalid asgi_scheduler or asgi_event_loop, RuntimeError for a thread that cannot start, a
  // loop that fails to initialise or does not report in time, or a lane that cannot be built.
  static Result<std::shared_ptr<AsgiExecutor>> start(const ServerConfig& config, PyRef app);
  ~AsgiExecutor();

  // The request entry's ASGI path; the request is borrowed until the result is ready.
  asio::awaitable<Result<HttpResponse>> run(const HttpRequest& request) {
    return mervane::asgi::run_asgi_request(core_, request);
  }

  mervane::asgi::ExecutorCore& core() noexcept { return core_; }

 private:
  AsgiExecutor() = default;
  std::shared_ptr<LoopHandles> loop_;
  mervane::asgi::ExecutorCore core_;
};

}  // namespace mervane::py
