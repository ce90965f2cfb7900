// What both HTTP/1 loops do with a response before writing it: decide its framing (through the
// shared exchange rules) and serialise its head.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/http/engine/detail/blocking_io.hpp"
#include "core/http/exchange.hpp"
#include "core/http/request.hpp"
#include "core/http/response.hpp"

namespace mervane::engine {

// A content-length body is read at most this many bytes per read, so memory follows the bytes that
// actually arrive rather than the length a client declares.
inline constexpr std::size_t kBodyReadStep = 256 * 1024;

struct ResponsePlan {
  ResponseFraming framing;
  // Of a body whose length is known before it is sent: its bytes to send (no more than the length
  // that frames it), and its length.
  std::optional<std::uint64_t> known_length;
  std::optional<std::uint64_t> body_length;
  // The length a body is held to while it is written (LengthGuard), when one frames it; not set
  // for a File body, whose reads stop at known_length.
  std::optional<std::uint64_t> write_limit;
  bool send_body = true;  // false for HEAD, 1xx, 204, 304: the head alone
  // The ERROR line of an application's response that could not go out as it was (an invalid
  // content-length, a transfer coding the client cannot be told of): it was answered 500 in its
  // place.
  std::optional<std::string> app_error;

  // A known body that does not match the length the application declared for it, or nothing. (A
  // streamed body is checked as it goes: LengthGuard.)
  std::optional<LengthFault> known_fault() const noexcept;
  // Whether `sent` body bytes make the whole response: a length frames its body and they reach
  // it. Writing that failed after them (the client, having it all, left before the application
  // ended its stream) did not cut it.
  bool delivered(std::uint64_t sent) const noexcept {
    const auto limit = framing.body_limit();
    return limit && sent == *limit;
  }
  // Once the body is written: the length fault that cut it (known_fault, else the guard's), or
  // nothing. The connection ends after such a response, and its access record counts it failed.
  std::optional<LengthFault> cut(const LengthGuard& guard) const noexcept {
    auto fault = known_fault();
    return fault ? fault : guard.fault();
  }
};

// Plans the response and writes its head into `head` (cleared first; the connection reuses its
// capacity). `response` loses the framing fields plan_response says must not be sent (a
// content-length beside chunked coding, RFC 9112 section 6.2, or on a 204, among others), a
// repeated content-length goes out once, codings that lack chunked get it appended (or that
// repeat it, once), and identity elements are left out (identity alone: the field is dropped). A response with an invalid content-length, or with a coding other than chunked
// to an HTTP/1.0 client, is replaced by the 500 of an application failure, which closes the
// connection (app_error says why).
ResponsePlan plan_http1_response(const HttpRequest& request, const BodyFraming& request_framing,
                                 HttpResponse& response, bool close_after, std::string& head);
// The same with the body's length already found (known_body_length): a File body without a
// length is measured on the disk, which the async loop does on a blocking thread.
ResponsePlan plan_http1_response(const HttpRequest& request, const BodyFraming& request_framing,
                                 HttpResponse& response, bool close_after, std::string& head,
                                 std::optional<std::uint64_t> known_length);

// The answer to a request refused while it was read (is_answered_refusal): its error response,
// which asks to close the connection. The head is written into `head`; the returned bytes follow
// it (none for HEAD), both written at once. `request` is the request when its head was read, else
// null: the body is then JSON and the status line HTTP/1.1. `response` holds the body bytes, which
// stay valid while it lives; `plan` receives the plan.
// The loops read nothing after it.
std::string_view plan_refusal(const ServerError& error, const HttpRequest* request, HttpResponse& response,
                              ResponsePlan& plan, std::string& head);

// Monotonic time since `start`, zero when the clock went backwards.
std::chrono::nanoseconds elapsed_since(std::chrono::steady_clock::time_point start) noexcept;

// The errors of a File body that ends before its announced length: the connection is ended rather
// than leaving a short body on a connection that would otherwise be reused.
ServerError short_file_error();

// A File body opened for sending. Both loops send it with sendfile when they can (plain socket,
// known length, not chunked: use fd() and the offset), and otherwise read it block by block.
// Not thread-safe; one response uses it.
class FileBodyReader {
 public:
  // Opens the file (IoError when it cannot be opened). `length` is the known body length, if any.
  static Result<FileBodyReader> open(const FileBody& file, std::optional<std::uint64_t> length);

  int fd() const noexcept { return fd_.get(); }
  // The next block of at most kBodyBlockSize bytes, or an empty span once the body is complete.
  // The first call seeks to the offset. A file that ends before the known length fails with
  // short_file_error(). The span stays valid until the next call.
  Result<std::span<const char>> next();

 private:
  FileBodyReader(UniqueFd fd, std::uint64_t offset, std::optional<std::uint64_t> length)
      : fd_(std::move(fd)), offset_(offset), left_(length) {}
  UniqueFd fd_;
  std::uint64_t offset_;
  std::optional<std::uint64_t> left_;
  bool positioned_ = false;
  std::array<char, kBodyBlockSize> block_;
};

}  // namespace mervane::engine
