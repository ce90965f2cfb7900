// Request metrics of the whole server, kept by the logger daemon's collector.
//
// Every access record is counted (statuses, durations, the latency histogram, its worker's row);
// the workers' WorkerStats records add their connection counts. At the first tick after each
// metrics interval the collector writes
//
//   METRICS total_requests=.. rps=..(2 decimals) success_rate=..(4) failure_rate=..(4) avg_us=..
//           min_us=.. max_us=.. status_2xx=.. status_3xx=.. status_4xx=.. status_5xx=..
//
// (only once a request has been counted), publishes a metrics event with per-worker rows and,
// optionally, CPU and memory figures from /proc, and, with an event bus, writes the PLUGIN_IPC
// line. All figures are cumulative since the daemon started.
//
// Not thread-safe: the collector's task owns it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/logging/event_broadcast.hpp"
#include "core/logging/event_bus.hpp"
#include "core/logging/log_collector.hpp"
#include "core/logging/plugin_event.hpp"

namespace mervane {

using MetricsClock = std::chrono::steady_clock;

// Upper bounds (microseconds, inclusive) of buckets 0..19; bucket 20 holds everything above.
inline constexpr std::array<std::uint64_t, 20> kLatencyBounds = {
    50,      100,     200,       500,       1'000,     2'000,      5'000,      10'000,     20'000,     50'000,
    100'000, 200'000, 500'000, 1'000'000, 2'000'000, 5'000'000, 10'000'000, 20'000'000, 50'000'000, 100'000'000};

struct LatencyHistogram {
  std::array<std::uint64_t, 21> buckets{};
  void record(std::uint64_t micros) noexcept;
};

// The bound of the bucket where the running count first reaches ceil(q * n); 100,000,000 for the
// last bucket. Absent without a histogram or without any duration in it.
std::optional<std::uint64_t> latency_percentile(const LatencyHistogram* histogram, double q);

struct WorkerMetricsEntry {
  std::optional<std::uint64_t> active_connections;
  std::optional<std::uint32_t> pid;
  MetricsClock::time_point started{};
  MetricsClock::time_point last_seen{};
  std::uint64_t requests = 0;
  std::uint64_t successes = 0;
  std::uint64_t errors = 0;
  std::uint64_t errors_4xx = 0;
  std::uint64_t errors_5xx = 0;
  std::uint32_t restarts = 0;
};

// One row of the metrics event, without its CPU and memory figures.
PluginWorkerRow worker_snapshot_row(std::uint32_t id, const WorkerMetricsEntry& entry, MetricsClock::time_point at);

// /proc parsing, kept apart from the reads so it can be checked on fixed texts.
// /proc/stat: the sum of the numeric fields of the first line, which must begin with "cpu ".
std::optional<std::uint64_t> parse_proc_stat_total(std::string_view text);
// /proc/{pid}/stat: user plus system ticks (fields 12 and 13 after the command's last ")").
std::optional<std::uint64_t> parse_pid_stat_ticks(std::string_view text);
// /proc/{pid}/statm: the resident page count (second field).
std::optional<std::uint64_t> parse_statm_resident_pages(std::string_view text);

struct MetricsOptions {
  std::uint64_t interval_ms = 5000;  // 0 is taken as 1
  std::uint64_t top_errors_limit = 5;
  bool workers_enabled = true;
  bool os_enabled = false;
  bool percentiles_enabled = false;
  EventBroadcast* bus = nullptr;          // absent without an event bus
  const PluginIpcStats* ipc = nullptr;    // likewise
  std::string proc_root = "/proc";        // tests point it at a fixture tree
};

class CollectorMetrics final : public CollectorExtension {
 public:
  // A worker table never holds more entries than this: records naming further worker ids still
  // count in the totals, but get no row of their own.
  static constexpr std::size_t kMaxWorkers = 4096;

  explicit CollectorMetrics(MetricsOptions options, MetricsClock::time_point start = MetricsClock::now());

  void on_record(const LogEvent& event) override;
  void on_tick(LogCollector& collector) override { tick(collector, MetricsClock::now()); }

  // The same steps with the time given (tests). A `cut` response (log_event::Access::cut) counts
  // as a failure, not a success, in its status class all the same.
  void count_access(std::uint16_t status, std::uint64_t duration_micros, std::uint32_t pid,
                    std::optional<std::uint32_t> worker_id, MetricsClock::time_point now, bool cut = false);
  void apply_worker_stats(const LogEvent::WorkerStats& stats, MetricsClock::time_point now);
  void tick(LogCollector& collector, MetricsClock::time_point now);

  // The event and the METRICS line an emission at `now` would give (the OS sampling advances).
  PluginMetricsEvent snapshot(MetricsClock::time_point now);
  static std::string metrics_line(const PluginMetricsEvent& m);

  std::uint64_t total_requests() const noexcept { return total_; }

 private:
  WorkerMetricsEntry* entry(std::uint32_t id, std::uint32_t pid, MetricsClock::time_point now);
  void sample_os(std::vector<PluginWorkerRow>& rows);

  MetricsOptions options_;
  MetricsClock::duration interval_;
  MetricsClock::time_point start_;
  MetricsClock::time_point last_emission_;

  std::uint64_t total_ = 0;
  std::uint64_t successful_ = 0;
  std::uint64_t failed_ = 0;
  std::uint64_t duration_sum_ = 0;
  std::uint64_t duration_min_ = UINT64_MAX;
  std::uint64_t duration_max_ = 0;
  std::array<std::uint64_t, 4> status_{};  // 2xx, 3xx, 4xx, 5xx
  std::optional<LatencyHistogram> histogram_;
  std::map<std::uint32_t, WorkerMetricsEntry> workers_;

  // CPU sampling: the total ticks of the previous sampling and each pid's ticks then.
  std::optional<std::uint64_t> previous_total_ticks_;
  std::unordered_map<std::uint32_t, std::uint64_t> previous_pid_ticks_;
};

}  // namespace mervane
