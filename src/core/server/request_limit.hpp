// The per-worker request limit (max_requests lowered by a random jitter) and the worker stats
// reporter that both worker classes run on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/config/server_config.hpp"
#include "core/logging/log_client.hpp"

namespace mervane {

// The clock reading and process id that seed a worker's jitter; split out so tests can fix them.
struct JitterSeed {
  std::optional<std::uint64_t> wall_nanos;  // nanoseconds since the epoch; absent before it
  std::uint32_t pid = 0;
};

// The worker's request limit: absent without max_requests; max_requests itself without jitter;
// otherwise a value in [M - min(M, jitter), M] drawn by one xorshift step, so workers of one server
// do not all restart together; never below 1. No side effects beyond reading the clock and the pid.
std::optional<std::uint64_t> effective_max_requests(const ServerConfig& config, std::uint32_t worker_id);
std::optional<std::uint64_t> effective_max_requests(std::optional<std::uint64_t> max_requests,
                                                    std::optional<std::uint64_t> jitter,
                                                    std::uint32_t worker_id, const JitterSeed& seed);

using SharedFlag = std::shared_ptr<std::atomic<bool>>;
using SharedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// Body of the stats thread: sends a WorkerStats record at once and then once a second until the
// stop flag is set (noticed within a second). `active_connections` reads the current figure
// (the sync worker's counter, or the async worker's semaphore arithmetic). Returns when stopped.
void run_worker_stats_reporter(SharedFlag stop, std::function<std::uint64_t()> active_connections,
                               SharedCounter requests, SharedLogHandle log);

}  // namespace mervane
