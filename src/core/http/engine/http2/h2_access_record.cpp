#include "core/http/engine/http2/h2_access_record.hpp"

#include <utility>

#include "core/http/access_record.hpp"

namespace mervane::h2 {

void StreamAccess::prepare(const LogHandle* log, const HttpRequest& request, std::uint16_t status,
                           Clock::time_point start) {
  if (prepared_) return;
  prepared_ = true;
  if (log == nullptr || !log->output) return;
  // The time stamp, size and duration come when the stream ends.
  fill_access_request(record_, *log, request, status);
  start_ = start;
  log_ = log;
  if (over_) send_record();
}

void StreamAccess::over() {
  if (over_) return;
  over_ = true;
  if (log_ != nullptr) send_record();
}

void StreamAccess::send_record() {
  // Stamped when the stream ends, as an HTTP/1 record is once its response is written.
  record_.ts_millis = now_ms();
  record_.size = body_sent_;
  record_.duration_micros = duration_micros(Clock::now() - start_);
  record_.cut = cut();
  std::exchange(log_, nullptr)->sender.offer(LogEvent{std::move(record_)});
}

}  // namespace mervane::h2
