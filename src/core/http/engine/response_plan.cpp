/*
 * Turns an application's response, or an error, into a framing decision plus a serialised head,
 * and reads file bodies block by block. Refusals pass through the same planner as ordinary
 * responses, with closing forced, so both are framed by one set of rules. The length settled in
 * the plan is later given to the file reader, which counts it down. Since the head has gone out by
 * the time the file is read, a file that runs short can only be reported as an error.
 */
#include "core/http/engine/response_plan.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/http/request_checks.hpp"

namespace mervane::engine {

ResponsePlan plan_http1_response(const HttpRequest& request, const BodyFraming& request_framing,
                                 HttpResponse& response, bool close_after, std::string& head) {
  return plan_http1_response(request, request_framing, response, close_after, head, known_body_length(response.body));
}

ResponsePlan plan_http1_response(const HttpRequest& request, const BodyFraming& request_framing,
                                 HttpResponse& response, bool close_after, std::string& head,
                                 std::optional<std::uint64_t> known_length) {
  ResponsePlan plan;
  plan.framing = plan_response(response, request, request_framing, known_length, close_after);
  if (plan.framing.invalid_content_length || plan.framing.uncarried_coding) [[unlikely]] {
    if (plan.framing.invalid_content_length) {
      // The text is built from the application's headers, so it has to be taken before the next
      // statement overwrites the response.
      plan.app_error = invalid_length_text(response.headers, &request);
      response = invalid_length_response(&request);
    } else {
      plan.app_error = uncarried_coding_text(response.headers, &request, version_text(request.version));
      response = uncarried_coding_response(&request);
    }
    // The 500 carries a body of its own, so the length found for the application's body no longer
    // applies and the framing is decided afresh, this time closing whatever close_after says.
    known_length = known_body_length(response.body);
    plan.framing = plan_response(response, request, request_framing, known_length, true);
  }
  // A known body is sent up to the length that frames it: a file longer than the length the
  // application declared stops there.
  plan.body_length = known_length;
  plan.known_length = known_length;
  // With 1000 bytes at hand and 600 declared, known_length drops to 600 while body_length stays
  // 1000, so known_fault() can still report both numbers. With 400 at hand, known_length stays
  // 400.
  if (known_length && plan.framing.length_from_app && *known_length > plan.framing.length) {
    plan.known_length = plan.framing.length;
  }
  // These header edits must come before write_response_head, which serialises the response as it
  // then stands.
  if (plan.framing.drop_content_length) response.headers.remove("content-length");
  if (plan.framing.drop_transfer_encoding) response.headers.remove("transfer-encoding");
  if (plan.framing.rewrite_content_length) [[unlikely]]
    response.headers.set("content-length", {plan.framing.length_text, plan.framing.length_text_size});
  if (plan.framing.rewrite_codings) [[unlikely]] end_codings_in_one_chunked(response.headers);
  plan.send_body = plan.framing.send_body;
  if (!std::holds_alternative<FileBody>(response.body)) plan.write_limit = plan.framing.body_limit();
  HeaderPair extra[3];
  head.clear();
  write_response_head(response, request.version, plan.framing.extra_headers(extra), head);
  return plan;
}

std::string_view plan_refusal(const ServerError& error, const HttpRequest* request, HttpResponse& response,
                              ResponsePlan& plan, std::string& head) {
  // What the error response of a request without a head is framed for: HTTP/1.1, no headers.
  static const HttpRequest kNoRequest;
  response = error_response(error, request);
  plan = plan_http1_response(request ? *request : kNoRequest, BodyFraming{}, response, true, head);
  // Looked up only after planning, which may replace the response and its body with it.
  const auto* full = std::get_if<FullBody>(&response.body);
  return plan.send_body && full ? full->bytes.view() : std::string_view();
}

std::optional<LengthFault> ResponsePlan::known_fault() const noexcept {
  if (!framing.length_mismatch || !body_length) return std::nullopt;
  return LengthFault{framing.length, *body_length, *body_length > framing.length};
}

std::chrono::nanoseconds elapsed_since(std::chrono::steady_clock::time_point start) noexcept {
  auto d = std::chrono::steady_clock::now() - start;
  if (d.count() < 0) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

ServerError short_file_error() {
  return ServerError::io_error_message("file body ended before its announced length");
}

Result<FileBodyReader> FileBodyReader::open(const FileBody& file, std::optional<std::uint64_t> length) {
  // The offset is only stored here; a caller that uses sendfile passes its own position and needs
  // no seek.
  UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(ServerError::io_error(errno));
  return FileBodyReader(std::move(fd), file.offset, length);
}

Result<std::span<const char>> FileBodyReader::next() {
  if (!positioned_) {
    if (offset_ != 0 && ::lseek(fd_.get(), static_cast<off_t>(offset_), SEEK_SET) < 0)
      return fail(ServerError::io_error(errno));
    // Set only once the seek has succeeded, so a call after a failed seek tries it again.
    positioned_ = true;
  }
  std::size_t want = block_.size();
  // Reads never go past the known length, even if the file has grown: with 10 bytes left and a
  // read that returns 4, the next call asks for at most 6.
  if (left_) {
    if (*left_ == 0) return std::span<const char>{};
    if (*left_ < want) want = static_cast<std::size_t>(*left_);
  }
  for (;;) {
    ssize_t n = ::read(fd_.get(), block_.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ServerError::io_error(errno));
    }
    // The file shrank below the length the head announced: a short body must not be followed by
    // another response on this connection.
    if (n == 0 && left_ && *left_ > 0) return fail(short_file_error());
    if (left_) *left_ -= static_cast<std::uint64_t>(n);
    // A short read is handed on as it is. Without a known length, a read of 0 bytes gives the
    // empty span that ends the body.
    return std::span<const char>(block_.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace mervane::engine
