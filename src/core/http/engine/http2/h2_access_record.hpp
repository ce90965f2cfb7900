// The access record of one HTTP/2 request stream, which goes out once, when the stream ends.
//
// Two sides meet here. The stream's task knows the request and the status it answers with, but
// it may end long before the stream does (its body is queued, the writer sends it later), so it
// makes the record as soon as its response is settled (prepare): the request goes with the task.
// The session sees the stream's DATA frames go out (sent, completed) and its end: nghttp2 closing
// it (after END_STREAM both ways, or a reset by either side) or the connection going (over). The
// record goes out at the later of prepare and over, with the body bytes framed and the time since
// the request was whole; it is cut when its END_STREAM never went out (a reset, a client gone, a
// body that broke off) and its body did not reach the length it declared, or when its body broke
// that length (note_fault): a client that has every declared byte may go before END_STREAM. A
// stream whose
// response was never settled (reset before its task ran, refused before it became a request)
// makes no record.
//
// Costs nothing when the log handle does not write access records. Not thread-safe: used from
// the connection's strand, like the stream it belongs to.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/http/request.hpp"
#include "core/logging/log_client.hpp"

namespace mervane::h2 {

class StreamAccess {
 public:
  using Clock = std::chrono::steady_clock;

  // The length that frames the body of the response, when it sends one and declares a length
  // (the response's sending tells it, before prepare).
  void declare(std::optional<std::uint64_t> length) noexcept { declared_ = length; }
  // The response to `request` is settled with `status`; the request was whole at `start`. `log` is
  // borrowed until the record has gone out (the connection's handle, which outlives its session's
  // streams). Once only; nothing when `log` is null or writes no access records.
  void prepare(const LogHandle* log, const HttpRequest& request, std::uint16_t status, Clock::time_point start);

  // DATA bytes of the response framed on the stream (padding not counted).
  void sent(std::size_t bytes) noexcept { body_sent_ += bytes; }
  // The response's END_STREAM went out: the client has the whole response.
  void completed() noexcept { completed_ = true; }
  // The body did not match the length that framed it: cut, however the stream ends.
  void note_fault() noexcept { fault_ = true; }
  // The stream is over; the record goes out now when it was prepared, else when it is. Once only.
  void over();

  // What the record will say (tests): the body bytes framed so far and whether it is cut.
  std::uint64_t body_sent() const noexcept { return body_sent_; }
  bool cut() const noexcept { return fault_ || !(completed_ || (declared_ && body_sent_ == *declared_)); }

 private:
  void send_record();

  const LogHandle* log_ = nullptr;  // while a prepared record waits to go out
  // Kept as the record alone: a LogEvent would make every stream larger, with the log off too.
  log_event::Access record_;
  Clock::time_point start_{};
  std::optional<std::uint64_t> declared_;
  std::uint64_t body_sent_ = 0;
  bool completed_ = false;
  bool fault_ = false;
  bool prepared_ = false;
  bool over_ = false;
};

}  // namespace mervane::h2
