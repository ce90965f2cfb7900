#include "core/http/engine/response_plan.hpp"

namespace mervane::engine {

ResponsePlan plan_http1_response(const HttpRequest& request, const BodyFraming& request_framing,
                                 HttpResponse& response, bool close_after, std::string& head) {
  ResponsePlan plan;
  plan.known_length = known_body_length(response.body);
  plan.access_size = access_size(response.body);
  plan.framing = plan_response(response, request, request_framing, plan.known_length, close_after);
  if (plan.framing.chunked) response.headers.remove("content-length");
  plan.send_body = request.method != HttpMethod::HEAD;
  HeaderPair extra[2];
  head.clear();
  write_response_head(response, request.version, plan.framing.extra_headers(extra), head);
  return plan;
}

std::chrono::nanoseconds elapsed_since(std::chrono::steady_clock::time_point start) noexcept {
  auto d = std::chrono::steady_clock::now() - start;
  if (d.count() < 0) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

ServerError short_file_error() {
  return ServerError::io_error_message("file body ended before its announced length");
}

}  // namespace mervane::engine
