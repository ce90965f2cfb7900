// Access records: after each HTTP/1 response the loops ship one Access record to the logger.
//
// Never waits and never fails: the record is offered to the log client's queue and dropped when
// the queue is full or closed. Thread-safe (the handle's queue is).
#pragma once

#include <chrono>
#include <cstdint>

#include "core/http/request.hpp"
#include "core/logging/log_client.hpp"

namespace mervane {

// Whole microseconds of a duration given as seconds and nanoseconds, truncated; the largest
// 64-bit value when that overflows.
std::uint64_t duration_micros(std::uint64_t seconds, std::uint32_t nanos) noexcept;
// The same for a monotonic-clock difference; a negative one (the clock went backwards) gives 0.
std::uint64_t duration_micros(std::chrono::nanoseconds elapsed) noexcept;

// Fills the fields of `a` that the request and the handle give: this process's pid, the handle's
// worker id, the peer, the request line (`uri` as make_access_record says) and `status`. The time
// stamp, size, duration and cut flag are left as they are.
void fill_access_request(log_event::Access& a, const LogHandle& log, const HttpRequest& request, std::uint16_t status);

// The record for one response, stamped with now_ms(), this process's pid and the handle's worker
// id. `uri` is the path, joined with the query by '?' when there is one (even an empty one), with
// invalid UTF-8 replaced by U+FFFD.
// `cut`: the response's body broke the length that framed it (log_event::Access::cut).
log_event::Access make_access_record(const LogHandle& log, const HttpRequest& request, std::uint16_t status,
                                     std::uint64_t size, std::uint64_t duration_us, bool cut = false);

// Offers the record when the handle's `output` flag is set, whatever its level threshold.
void log_access(const LogHandle& log, const HttpRequest& request, std::uint16_t status, std::uint64_t size,
                std::chrono::nanoseconds elapsed, bool cut = false);

}  // namespace mervane
