// The optional, process-wide profiler of the ASGI request path (MERVANE_ASGI_PROFILE): per-request
// time stamps turned into twelve durations whose running averages are printed to standard error
// every 20,000 requests. Costs nothing when off: no sample is made.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

namespace mervane::asgi {

// Nanoseconds of the monotonic clock since the process-wide anchor (taken on first use).
std::uint64_t profile_now() noexcept;

// One request's stamps; 0 means the moment did not occur. Thread-safe through `mutex`.
struct ProfileSample {
  std::mutex mutex;
  std::uint64_t submitted = 0, picked_up = 0, dispatched = 0, first_receive = 0, last_send = 0;
  std::uint64_t scope_ns = 0, coro_ns = 0;

  void stamp(std::uint64_t ProfileSample::*field, std::uint64_t value) {
    std::lock_guard lk(mutex);
    this->*field = value;
  }
};
using SharedProfile = std::shared_ptr<ProfileSample>;

inline constexpr std::size_t kProfileDurations = 12;
// total, scope, coro, submit, wait, queue_delay, dispatch_queue, dispatch_setup, loop_queue,
// app_exec, egress_delay, adapt.
using ProfileDurations = std::array<std::uint64_t, kProfileDurations>;

bool asgi_profile_enabled() noexcept;
void record_asgi_profile(const ProfileDurations& d) noexcept;

// The profile line for `n` calls and the twelve sums (exposed for tests).
std::string format_profile_line(std::uint64_t n, const ProfileDurations& sums);

// later - earlier, or 0 when either is 0 or the later one is smaller.
inline std::uint64_t profile_span(std::uint64_t earlier, std::uint64_t later) noexcept {
  return (earlier == 0 || later == 0 || later < earlier) ? 0 : later - earlier;
}

}  // namespace mervane::asgi
