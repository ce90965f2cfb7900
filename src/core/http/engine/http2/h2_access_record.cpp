#include "core/http/engine/http2/h2_access_record.hpp"

#include <utility>

#include "core/http/access_record.hpp"

namespace mervane::h2 {

void StreamAccess::prepare(const LogHandle* log, const HttpRequest& request, std::uint16_t status,
                           Clock::time_point start, std::optional<std::uint64_t> declared) {
  if (prepared_) return;
  prepared_ = true;
  if (log == nullptr || !log->output) return;
  record_ = make_access_record(*log, request, status, 0, 0);
  start_ = start;
  declared_ = declared;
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
  offer_event(*std::exchange(log_, nullptr), LogEvent{std::move(record_)});
}

}  // namespace mervane::h2
