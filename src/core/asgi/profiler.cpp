/*
 * Adds every recorded request's durations to process-wide atomic sums, and the thread whose call
 * completes a batch formats and prints the averages. The sums are never reset, so each printed
 * line covers all calls recorded so far. The on/off switch is read once, when the shared state is
 * first used.
 */
#include "core/asgi/profiler.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "core/asgi/switches.hpp"

namespace mervane::asgi {
namespace {

struct Profiler {
  std::atomic<std::uint64_t> calls{0};
  std::array<std::atomic<std::uint64_t>, kProfileDurations> sums{};
  bool enabled = profile_enabled_from_env();
};

Profiler& profiler() {
  static Profiler p;
  return p;
}

void append_fixed2(std::string& out, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  out += buf;
}

}  // namespace

std::uint64_t profile_now() noexcept {
  // Initialised before the second clock reading, so the difference cannot be negative.
  static const auto anchor = std::chrono::steady_clock::now();
  const auto d = std::chrono::steady_clock::now() - anchor;
  // +1 keeps a stamp taken at the anchor itself distinct from "never happened".
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) + 1;
}

bool asgi_profile_enabled() noexcept { return profiler().enabled; }

std::string format_profile_line(std::uint64_t n, const ProfileDurations& sums) {
  // Paired with the sums by index, so the order must match the one record_entry fills.
  static constexpr const char* kNames[kProfileDurations] = {
      "total", "scope", "coro", "submit", "wait", "queue_delay", "dispatch_queue", "dispatch_setup",
      "loop_queue", "app_exec", "egress_delay", "adapt"};
  std::string line = "[ASGI-PROFILE] calls=" + std::to_string(n);
  for (std::size_t i = 0; i < kProfileDurations; ++i) {
    line += " avg_";
    line += kNames[i];
    line += "_us=";
    // Nanoseconds to microseconds: a sum of 3,000,000 over 2,000 calls prints 1.50.
    append_fixed2(line, n == 0 ? 0.0 : static_cast<double>(sums[i]) / static_cast<double>(n) / 1000.0);
  }
  return line;
}

void record_asgi_profile(const ProfileDurations& d) noexcept {
  Profiler& p = profiler();
  if (!p.enabled) return;
  // Each call gets its own number, so exactly one thread reports a given multiple.
  const std::uint64_t n = p.calls.fetch_add(1, std::memory_order_relaxed) + 1;
  for (std::size_t i = 0; i < kProfileDurations; ++i) p.sums[i].fetch_add(d[i], std::memory_order_relaxed);
  if (n % 20000 != 0) return;
  ProfileDurations sums;
  // Other threads may still be adding, so the averages are approximate.
  for (std::size_t i = 0; i < kProfileDurations; ++i) sums[i] = p.sums[i].load(std::memory_order_relaxed);
  const std::string line = format_profile_line(n, sums) + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace mervane::asgi
