#include "core/server/request_limit.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace mervane {

std::optional<std::uint64_t> effective_max_requests(std::optional<std::uint64_t> max_requests,
                                                    std::optional<std::uint64_t> jitter,
                                                    std::uint32_t worker_id, const JitterSeed& seed) {
  if (!max_requests) return std::nullopt;
  // A worker serves at least one request: a limit of 0 would have it retire before it accepts,
  // and its successor likewise, for ever.
  if (!jitter || *jitter == 0) return std::max<std::uint64_t>(*max_requests, 1);
  const std::uint64_t m_max = *max_requests;
  const std::uint64_t m = std::min(m_max, *jitter);
  constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;
  const std::uint64_t ids = static_cast<std::uint64_t>(seed.pid ^ worker_id);
  std::uint64_t x = (seed.wall_nanos ? (*seed.wall_nanos ^ kGolden) : kGolden) ^ ids;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  // m + 1 overflows only when m is 2^64 - 1, where any 64-bit value is in range.
  const std::uint64_t offset = (m == UINT64_MAX) ? x : x % (m + 1);
  return std::max<std::uint64_t>((m_max - m) + offset, 1);
}

std::optional<std::uint64_t> effective_max_requests(const ServerConfig& config, std::uint32_t worker_id) {
  JitterSeed seed;
  seed.pid = static_cast<std::uint32_t>(::getpid());
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) == 0 && ts.tv_sec >= 0) {
    seed.wall_nanos = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
  }
  return effective_max_requests(config.max_requests, config.max_requests_jitter, worker_id, seed);
}

void run_worker_stats_reporter(SharedFlag stop, std::function<std::uint64_t()> active_connections,
                               SharedCounter requests, SharedLogHandle log) {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  while (!stop->load(std::memory_order_acquire)) {
    if (log && log->worker_id) {
      LogEvent::WorkerStats stats;
      stats.ts_millis = now_ms();
      stats.pid = pid;
      stats.worker_id = *log->worker_id;
      stats.active_connections = active_connections ? active_connections() : 0;
      stats.total_requests = requests ? requests->load(std::memory_order_relaxed) : 0;
      offer_event(*log, LogEvent{stats});
    }
    // sleep_for resumes after signal interruptions for the remaining time.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace mervane
