#include "core/runtime/exit_flush.hpp"

#include <algorithm>

#include "core/runtime/stop_deadline.hpp"

namespace mervane {
namespace {

// The watchdog's leeway past the deadline (stop_deadline.cpp); the master's kill comes a little
// after it (kExitMargin).
constexpr std::chrono::milliseconds kDeadlineLeeway{300};

}  // namespace

std::chrono::milliseconds exit_flush_limit() {
  const auto deadline = StopDeadline::get();
  if (!deadline) return kExitFlushLimit;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(*deadline + kDeadlineLeeway - StopDeadline::Clock::now());
  return std::clamp(left, kExitFlushFloor, kExitFlushLimit);
}

bool flush_log_before_exit(const SharedLogHandle& log) {
  if (!log) return true;
  return log->sender.flush(exit_flush_limit(), kExitFlushStall);
}

}  // namespace mervane
