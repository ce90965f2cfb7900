// The Date header value of responses (RFC 9110 section 6.6.1: an origin server with a clock sends
// one on every response), in the IMF-fixdate form "Sun, 06 Nov 1994 08:49:37 GMT".
#pragma once

#include <ctime>
#include <string_view>

namespace mervane {

// Length of every IMF-fixdate.
inline constexpr std::size_t kHttpDateSize = 29;

// Writes the IMF-fixdate of `seconds` since the epoch (UTC) into `out`.
void format_http_date(std::time_t seconds, char (&out)[kHttpDateSize]) noexcept;

// The current time as an IMF-fixdate. The text is formatted at most once per second on each
// thread and the view stays valid until the calling thread's next call: a response head copies it
// straight away. Thread-safe (each thread has its own text).
std::string_view http_date_now() noexcept;

}  // namespace mervane
