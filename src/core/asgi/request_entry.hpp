// The ASGI half of the request entry of the asynchronous engines: in-flight permit, lane choice,
// submission, completion wait and conversion of the application's events into a response.
//
// Runs on runtime threads and never blocks them and never takes the interpreter lock: a busy
// in-flight limit or a full lane suspends the coroutine only.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/asgi/async_semaphore.hpp"
#include "core/asgi/job.hpp"
#include "core/error.hpp"
#include "core/http/response.hpp"

namespace mervane::asgi {

// The parts of the executor the request entry uses. Lanes are fixed once built.
struct ExecutorCore {
  std::vector<std::shared_ptr<DispatchLane>> lanes;
  std::chrono::milliseconds submit_timeout{30000};
  std::shared_ptr<AsyncSemaphore> inflight;
  std::shared_ptr<SendBufferPool> send_pool;
  std::atomic<std::uint64_t> next_lane{0};
  // How the engine side reaches the application side of a request (runtime threads, without the
  // interpreter lock): told when the entry or a body stream gives up on a request that is not
  // complete, and when a streamed body has room again.
  BridgeHooks hooks;
};

// Runs one request through the executor; the request is borrowed until the result is ready.
// The result comes when the response is complete, or as soon as it streams: its head then comes
// with an AsyncStream body that yields each chunk as the application sends it (and that, while
// the connection takes its chunks, lets the application's waiting sends go on). Dropping that
// body before its end tells the application the client is gone.
// Errors: RuntimeError "ASGI inflight limiter is closed" / "ASGI dispatcher queue is closed", the
// body's (the client left), and the application failures (application_failure, reported once):
// AsgiTimeout (no complete or streaming response within the submit time-out), the application
// side's failure, and the conversion errors of convert_events; the body stream fails the same way.
asio::awaitable<Result<HttpResponse>> run_asgi_request(ExecutorCore& ex, const HttpRequest& request);

// Builds the response from the events: status and headers of the start (invalid pairs dropped,
// names lower-cased), then the body chunks up to the first final body: Empty, Full for one chunk,
// AsyncStream for more. AsgiProtocolError "No http.response.start event received",
// "http.response.start sent twice", "Invalid status code: {}", "http.response.body sent before
// http.response.start", "Too many response headers: {}".
Result<HttpResponse> convert_events(EventList& events);

// Whole seconds of the time-out for AsgiTimeout, at least 1.
std::uint64_t timeout_seconds(std::chrono::milliseconds t) noexcept;

}  // namespace mervane::asgi
