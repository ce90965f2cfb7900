// What both HTTP/1 loops do with a response before writing it: decide its framing (through the
// shared exchange rules), serialise its head, and note what the access record reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/http/exchange.hpp"
#include "core/http/request.hpp"
#include "core/http/response.hpp"

namespace mervane::engine {

// A content-length body is read at most this many bytes per read, so memory follows the bytes that
// actually arrive rather than the length a client declares.
inline constexpr std::size_t kBodyReadStep = 256 * 1024;

struct ResponsePlan {
  ResponseFraming framing;
  std::optional<std::uint64_t> known_length;
  std::uint64_t access_size = 0;
  bool send_body = true;  // false for HEAD: the same head, no body bytes
};

// Plans the response and writes its head into `head` (cleared first; the connection reuses its
// capacity). A body sent chunked loses any content-length header the application set, so the
// message never carries both (RFC 9112 section 6.2); `response` may lose that header.
ResponsePlan plan_http1_response(const HttpRequest& request, const BodyFraming& request_framing,
                                 HttpResponse& response, bool close_after, std::string& head);

// Monotonic time since `start`, zero when the clock went backwards.
std::chrono::nanoseconds elapsed_since(std::chrono::steady_clock::time_point start) noexcept;

// The errors of a File body that ends before its announced length: the connection is ended rather
// than leaving a short body on a connection that would otherwise be reused.
ServerError short_file_error();

}  // namespace mervane::engine
