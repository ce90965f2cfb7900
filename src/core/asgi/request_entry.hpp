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

namespace mervane::asgi {

// The parts of the executor the request entry uses. Lanes are fixed once built.
struct ExecutorCore {
  std::vector<std::shared_ptr<DispatchLane>> lanes;
  std::chrono::milliseconds submit_timeout{30000};
  std::shared_ptr<AsyncSemaphore> inflight;
  std::shared_ptr<SendBufferPool> send_pool;
  std::atomic<std::uint64_t> next_lane{0};
  // Called (from a runtime thread, without the interpreter lock) when the entry stops waiting for
  // a request that is not complete, so that the application side can be told the client is gone.
  void (*on_abandon)(SendState&) = nullptr;
};

// The response as the application described it: status, header pairs in order (invalid pairs
// already dropped, names lower-cased), body chunks in order (empty chunks dropped).
struct AsgiResponse {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> chunks;
};

// Runs one request through the executor. `body` may be null (no body).
// Errors: RuntimeError "ASGI inflight limiter is closed" / "ASGI dispatcher queue is closed",
// AsgiTimeout, the application side's failure, and the conversion errors of convert_events.
asio::awaitable<Result<AsgiResponse>> run_asgi_request(ExecutorCore& ex, AsgiRequest request,
                                                       std::shared_ptr<const std::string> body);

// Walks the events: AsgiProtocolError "No http.response.start event received", "http.response.start
// sent twice", "Invalid status code: {}", "http.response.body sent before http.response.start".
Result<AsgiResponse> convert_events(EventList& events);

// RFC 9110 token check for a header name after ASCII lower-casing, and the value check (no bytes
// 0-8, 10-31 or 127).
bool valid_header_name(std::string_view name) noexcept;
bool valid_header_value(std::string_view value) noexcept;

// Whole seconds of the time-out for AsgiTimeout, at least 1.
std::uint64_t timeout_seconds(std::chrono::milliseconds t) noexcept;

}  // namespace mervane::asgi
