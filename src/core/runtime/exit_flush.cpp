/*
 * Bounds the last log flush: without a stop deadline the full limit applies; with one, the time
 * left is clamped, so a deadline long past, whose remainder is negative, still yields the floor.
 */
#include "core/runtime/exit_flush.hpp"

#include <algorithm>

#include "core/runtime/stop_deadline.hpp"
#include "core/stop_timing.hpp"

namespace mervane {

std::chrono::milliseconds exit_flush_limit() {
  const auto deadline = StopDeadline::get();
  if (!deadline) return kExitFlushLimit;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(*deadline + kExitLeeway - StopDeadline::Clock::now());
  return std::clamp(left, kExitFlushFloor, kExitFlushLimit);
}

bool flush_log_before_exit(const SharedLogHandle& log) {
  if (!log) return true;
  return log->sender.flush(exit_flush_limit(), kExitFlushStall);
}

}  // namespace mervane
