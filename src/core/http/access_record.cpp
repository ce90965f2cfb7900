/*
 * Turns a served request and its response figures into one log event. log_access converts the
 * elapsed time, make_access_record stamps the clock and adds the response's figures, and
 * fill_access_request copies what the request and handle give.
 */
#include "core/http/access_record.hpp"

#include "core/text.hpp"

namespace mervane {

std::uint64_t duration_micros(std::uint64_t seconds, std::uint32_t nanos) noexcept {
  constexpr std::uint64_t kMax = UINT64_MAX;
  const std::uint64_t extra = nanos / 1000;
  // Dividing the limit instead of multiplying the seconds keeps the test itself from overflowing;
  // extra is taken off first so that the final addition fits too.
  if (seconds > (kMax - extra) / 1000000) return kMax;
  return seconds * 1000000 + extra;
}

std::uint64_t duration_micros(std::chrono::nanoseconds elapsed) noexcept {
  const auto ns = elapsed.count();
  if (ns <= 0) return 0;
  const auto total = static_cast<std::uint64_t>(ns);
  // For example, 2500000999 ns splits into 2 s and 500000999 ns, which gives 2500000 microseconds.
  return duration_micros(total / 1000000000, static_cast<std::uint32_t>(total % 1000000000));
}

void fill_access_request(log_event::Access& a, const LogHandle& log, const HttpRequest& request, std::uint16_t status) {
  a.pid = process_id();
  a.worker_id = log.worker_id;
  a.remote = request.peer.ip_text();
  a.method = method_name(request.method);
  a.uri = utf8_lossy(request.path);
  if (request.query) {
    a.uri.push_back('?');
    a.uri += utf8_lossy(*request.query);
  }
  a.version = version_text(request.version);
  a.status = status;
}

log_event::Access make_access_record(const LogHandle& log, const HttpRequest& request, std::uint16_t status,
                                     std::uint64_t size, std::uint64_t duration_us, bool cut) {
  log_event::Access a;
  a.ts_millis = now_ms();
  fill_access_request(a, log, request, status);
  a.size = size;
  a.duration_micros = duration_us;
  a.cut = cut;
  return a;
}

void log_access(const LogHandle& log, const HttpRequest& request, std::uint16_t status, std::uint64_t size,
                std::chrono::nanoseconds elapsed, bool cut) {
  // Tested first, so a handle without output costs no text conversion or clock read.
  if (!log.output) return;
  offer_event(log, LogEvent{make_access_record(log, request, status, size, duration_micros(elapsed), cut)});
}

}  // namespace mervane
