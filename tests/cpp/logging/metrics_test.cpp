// Request counters, the latency histogram, worker rows, /proc figures and the metrics lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/logging/metrics.hpp"
#include "logging/logging_test_support.hpp"

namespace mervane {
namespace {

using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::TempDir;

// Times are passed in as offsets from this fixed point, so intervals, rates and uptimes come out
// exact and no test has to sleep.
const MetricsClock::time_point T0{};

// Each pair is a duration in microseconds and how many requests took that long; `q` is the wanted
// fraction, 0.99 for p99.
std::optional<std::uint64_t> percentile_of(std::initializer_list<std::pair<std::uint64_t, int>> durations, double q) {
  LatencyHistogram h;
  for (auto [micros, times] : durations) {
    for (int i = 0; i < times; ++i) h.record(micros);
  }
  return latency_percentile(&h, q);
}

// A percentile is reported as the upper bound of the bucket it falls in, not as the measured time:
// 120 lies above the bound 100 and so gives 200.
TEST(LatencyPercentileTest, BucketBoundsAndTargets) {
  EXPECT_EQ(percentile_of({{120, 1}}, 0.5), 200u);
  EXPECT_EQ(percentile_of({{120, 1}}, 0.999), 200u);
  EXPECT_EQ(percentile_of({{50, 1}}, 0.5), 50u);  // bounds are inclusive
  EXPECT_EQ(percentile_of({{51, 1}}, 0.5), 100u);
  // Durations past the last bound are still counted, but are reported as that bound, 100 seconds.
  EXPECT_EQ(percentile_of({{100'000'001, 1}}, 0.5), 100'000'000u);
  // 99 fast requests and one slow one: p99 stays in the fast bucket, p999 reaches the slow one.
  EXPECT_EQ(percentile_of({{40, 99}, {1500, 1}}, 0.99), 50u);
  // Of 100 requests, p99 is the 99th, still a 40 us one, while 99.9 rounds up to the 100th, the
  // 1500 us one in the bucket that ends at 2000.
  EXPECT_EQ(percentile_of({{40, 99}, {1500, 1}}, 0.999), 2000u);
  EXPECT_EQ(percentile_of({}, 0.5), std::nullopt);
  EXPECT_EQ(latency_percentile(nullptr, 0.5), std::nullopt);
}

// The order of the members matters: each initializer uses the one before it, and destruction runs
// backwards, so the collector is gone before its directory is removed.
struct Lines {
  TempDir dir;
  std::string error = dir.file("error.log");
  LogCollector collector{LogCollectorOptions{.error_log = error}};
  // Gives the whole file as written so far, not just what is new since the last call; the tick
  // comes first so that pending lines reach the file.
  std::string flushed() {
    collector.tick();
    return read_file(error);
  }
};

TEST(CollectorMetricsTest, StatusesCountWhereTheyBelong) {
  CollectorMetrics m(MetricsOptions{.interval_ms = 1000}, T0);
  // 101 counts in the total but in no class, and 600 counts with 5xx. Only 204 is a success (1/6 =
  // 0.1667), while 404, 503 and 600 are failures (3/6 = 0.5).
  for (std::uint16_t status : {204, 304, 101, 404, 503, 600}) m.count_access(status, 100, 1, std::nullopt, T0);
  Lines out;
  m.tick(out.collector, T0 + 2s);
  EXPECT_EQ(out.flushed(),
            "METRICS total_requests=6 rps=3.00 success_rate=0.1667 failure_rate=0.5000 avg_us=100 min_us=100 "
            "max_us=100 status_2xx=1 status_3xx=1 status_4xx=1 status_5xx=2\n");
}

TEST(CollectorMetricsTest, CutResponseIsAFailureInItsStatusClass) {
  // A 200 whose body broke its length: the client could not complete it.
  CollectorMetrics m(MetricsOptions{.interval_ms = 1000}, T0);
  m.count_access(200, 100, 1, 0, T0);
  // The final argument marks the response as cut. The request stays in status_2xx, which reads 2,
  // but moves from the success rate to the failure rate.
  m.count_access(200, 100, 1, 0, T0, true);
  Lines out;
  m.tick(out.collector, T0 + 2s);
  EXPECT_EQ(out.flushed(),
            "METRICS total_requests=2 rps=1.00 success_rate=0.5000 failure_rate=0.5000 avg_us=100 min_us=100 "
            "max_us=100 status_2xx=2 status_3xx=0 status_4xx=0 status_5xx=0\n");
  auto e = m.snapshot(T0 + 2s);
  ASSERT_TRUE(e.workers);
  // The worker's own row has to apply the same rule as the totals.
  EXPECT_EQ((*e.workers)[0].success_rate, 0.5);
}

TEST(CollectorMetricsTest, EmitsOnlyOncePerIntervalAndOnlyWithRequests) {
  // The metrics are handed a pointer to these counters, so they are declared first and outlive
  // `m`.
  PluginIpcStats ipc;
  ipc.accepted_total = 3;
  CollectorMetrics m(MetricsOptions{.interval_ms = 5000, .ipc = &ipc}, T0);
  Lines out;
  // One millisecond short of the interval nothing at all is written, not even the event-bus line.
  m.tick(out.collector, T0 + 4999ms);
  EXPECT_EQ(out.flushed(), "");
  // Due, but nothing counted yet: only the event-bus line.
  m.tick(out.collector, T0 + 5000ms);
  const std::string ipc_line =
      "PLUGIN_IPC active_clients=0 accepted_total=3 acl_denied_total=0 auth_failed_total=0 "
      "auth_rate_limited_total=0 subscribe_invalid_total=0 subscribe_timeout_total=0 "
      "slow_consumer_disconnect_total=0 heartbeat_timeout_total=0 write_timeout_total=0 oversized_event_total=0\n";
  EXPECT_EQ(out.flushed(), ipc_line);
  m.count_access(200, 10, 1, std::nullopt, T0 + 6s);
  m.tick(out.collector, T0 + 9999ms);  // the empty emission still started a new interval
  // The file is unchanged: the emission at 5 s moved the next one to 10 s, though a request has
  // been counted since.
  EXPECT_EQ(out.flushed(), ipc_line);
  m.tick(out.collector, T0 + 10s);
  // The rate covers the time since T0, not since the last emission: one request in 10 s is 0.10,
  // where the last 5 s alone would give 0.20.
  EXPECT_NE(out.flushed().find("METRICS total_requests=1 rps=0.10"), std::string::npos);
}

TEST(CollectorMetricsTest, ZeroIntervalEmitsAtEveryTick) {
  CollectorMetrics m(MetricsOptions{.interval_ms = 0}, T0);
  m.count_access(200, 10, 1, std::nullopt, T0);
  Lines out;
  m.tick(out.collector, T0 + 1ms);
  m.tick(out.collector, T0 + 2ms);
  std::string text = out.flushed();
  // The second tick writes a line although no request came in between; having counted some request
  // earlier is enough.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(CollectorMetricsTest, MetricsLinesGoToStandardOutputToo) {
  TempDir dir;
  const std::string out_path = dir.file("stdout");
  int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(out_fd, 0);
  {
    // The inner scope destroys the collector before the descriptor is closed and the file read, so
    // nothing can be written late.
    LogCollector collector({.log_stdout = true, .stdout_fd = out_fd});
    // The collector takes ownership of the extension and passes records and ticks on to it. That
    // is how the one access record handled below turns into total_requests=1.
    collector.add_extension(std::make_unique<CollectorMetrics>(MetricsOptions{.interval_ms = 0}, T0));
    collector.handle(LogEvent{LogEvent::Access{0, 1, std::nullopt, "r", "GET", "/", "HTTP/1.1", 200, 0, 7}});
    collector.tick();
  }
  ::close(out_fd);
  std::string text = read_file(out_path);
  // The leading line feed shows that the metrics line follows another line, the one of the access
  // record, and starts a line of its own.
  EXPECT_NE(text.find("\nMETRICS total_requests=1 "), std::string::npos) << text;
}

TEST(CollectorMetricsTest, EventCarriesPercentilesTopErrorsAndRows) {
  // The three durations are 120, 40 and 40 us: the median is a 40 and reports 50, p999 is the 120
  // and reports 200, and the average 200/3 is cut to 66.
  CollectorMetrics m(MetricsOptions{.top_errors_limit = 1, .percentiles_enabled = true}, T0);
  m.count_access(200, 120, 100, 0, T0);
  m.count_access(404, 40, 100, 0, T0);
  m.count_access(500, 40, 101, 1, T0);
  auto e = m.snapshot(T0 + 2s);
  EXPECT_EQ(e.p50_response_time_micros, 50u);
  EXPECT_EQ(e.p999_response_time_micros, 200u);
  EXPECT_EQ(e.avg_response_time_micros, 66u);
  EXPECT_EQ(e.error_rate, 2.0 / 3);
  ASSERT_TRUE(e.top_errors);
  // 4xx and 5xx have one error each; with a limit of 1 the 4xx entry is the one kept.
  EXPECT_EQ(*e.top_errors, (std::vector<PluginTopError>{{"4xx", 1}}));  // cut to the limit
  ASSERT_TRUE(e.workers);
  ASSERT_EQ(e.workers->size(), 2u);
  const auto& w0 = (*e.workers)[0];
  EXPECT_EQ(w0.id, 0u);
  EXPECT_EQ(w0.pid, 100);
  EXPECT_EQ(w0.req_total, 2u);
  // Two requests over the 2 s since T0, one of them a success.
  EXPECT_EQ(w0.rps, 1.0);
  EXPECT_EQ(w0.success_rate, 0.5);
  // The number of connections comes only from a worker's own statistics record, and none was
  // applied here.
  EXPECT_EQ(w0.active_connections, std::nullopt);
  EXPECT_FALSE(e.cpu_percent);
}

TEST(CollectorMetricsTest, WithoutPercentilesOrWorkersThoseFieldsAreAbsent) {
  CollectorMetrics m(MetricsOptions{.workers_enabled = false, .percentiles_enabled = false}, T0);
  m.count_access(503, 40, 101, 1, T0);
  // With worker rows turned off a statistics record is still accepted; it just leads to no row.
  m.apply_worker_stats({.pid = 101, .worker_id = 2, .active_connections = 5, .total_requests = 9}, T0);
  auto e = m.snapshot(T0 + 1s);
  EXPECT_FALSE(e.p50_response_time_micros);
  EXPECT_FALSE(e.workers);
  EXPECT_EQ(*e.top_errors, (std::vector<PluginTopError>{{"5xx", 1}}));
}

TEST(CollectorMetricsTest, AWorkerIdWithANewPidIsARestartedWorker) {
  CollectorMetrics m(MetricsOptions{}, T0);
  m.count_access(200, 1, 100, 7, T0);
  m.count_access(200, 1, 100, 7, T0);
  // The same worker id under pid 200 instead of 100 starts the row afresh: the two earlier
  // requests drop out of req_total, the lone 500 makes the error rate 1.0, and uptime runs from
  // this record, 3 s - 1 s = 2 s.
  m.count_access(500, 1, 200, 7, T0 + 1s);
  // The worker's own total of 0 is below the one request already counted for it, so req_total
  // stays 1.
  m.apply_worker_stats({.pid = 200, .worker_id = 7, .active_connections = 3, .total_requests = 0}, T0 + 2s);
  auto row = (*m.snapshot(T0 + 3s).workers)[0];
  EXPECT_EQ(row.restarts, 1u);
  EXPECT_EQ(row.req_total, 1u);
  EXPECT_EQ(row.error_rate, 1.0);
  EXPECT_EQ(row.uptime_secs, 2u);
  EXPECT_EQ(row.active_connections, 3u);
  // The worker's own count never goes down; a larger one is taken.
  m.apply_worker_stats({.pid = 200, .worker_id = 7, .total_requests = 70}, T0 + 3s);
  EXPECT_EQ((*m.snapshot(T0 + 3s).workers)[0].req_total, 70u);
  m.apply_worker_stats({.pid = 200, .worker_id = 7, .total_requests = 50}, T0 + 3s);
  EXPECT_EQ((*m.snapshot(T0 + 3s).workers)[0].req_total, 70u);
}

// The limit is inclusive: at exactly 15 s the worker is still active, one millisecond later it is
// not.
TEST(CollectorMetricsTest, AWorkerTurnsInactiveFifteenSecondsAfterItsLastRecord) {
  WorkerMetricsEntry e;
  e.last_seen = T0;
  EXPECT_TRUE(worker_snapshot_row(1, e, T0 + 15s).active);
  EXPECT_FALSE(worker_snapshot_row(1, e, T0 + 15s + 1ms).active);
}

TEST(ProcParseTest, FieldsAndFailures) {
  // Only the line for all CPUs is summed, 1 + 2 + 3 + 4 = 10; a plus sign is accepted, the "x" is
  // passed over and cpu0 adds nothing.
  EXPECT_EQ(parse_proc_stat_total("cpu  1 2 +3 x 4\ncpu0 100\n"), 10u);
  EXPECT_EQ(parse_proc_stat_total("cpu0 1 2\n"), std::nullopt);
  // The command may hold blanks and parentheses: fields count from the last ")".
  EXPECT_EQ(parse_pid_stat_ticks("42 (a) b)) S 1 2 3 4 5 6 7 8 9 10 30 12 0"), 42u);
  // Here a bad number is not skipped as in the CPU total: without both tick fields there is no
  // figure.
  EXPECT_EQ(parse_pid_stat_ticks("42 (a) S 1 2 3 4 5 6 7 8 9 10 x 12"), std::nullopt);
  EXPECT_EQ(parse_pid_stat_ticks("42 (a) S 1 2"), std::nullopt);
  // The second number is the resident size, in pages.
  EXPECT_EQ(parse_statm_resident_pages("100 25 3"), 25u);
  EXPECT_EQ(parse_statm_resident_pages("100"), std::nullopt);
}

// A /proc tree of files the test writes between emissions.
struct FakeProc {
  TempDir dir;
  std::string root = dir.file("proc");
  // Creates the root as well as the directory of process 100, the pid that the test gives its
  // worker.
  FakeProc() { std::filesystem::create_directories(root + "/100"); }
  // The temporary stream replaces the old content and closes at the end of the statement, so the
  // next snapshot reads complete text.
  void write(const std::string& name, const std::string& text) { std::ofstream(root + "/" + name) << text; }
  // `user` is the process's user time in ticks, with its system time fixed at 0, and `total` is
  // the tick count of the whole machine. Both are running totals, so a CPU figure comes from the
  // difference between two samples.
  void sample(std::uint64_t total, std::uint64_t user, std::uint64_t pages) {
    write("stat", "cpu  " + std::to_string(total) + " 0\n");
    write("100/stat", "100 (w) S 1 2 3 4 5 6 7 8 9 10 " + std::to_string(user) + " 0 0");
    write("100/statm", "1000 " + std::to_string(pages) + " 0");
  }
};

TEST(CollectorMetricsTest, CpuFigureNeedsThreeSamplesAndMemoryOne) {
  FakeProc proc;
  CollectorMetrics m(MetricsOptions{.os_enabled = true, .proc_root = proc.root}, T0);
  // Makes pid 100 known as a worker; the snapshots read the /proc files of the workers they know.
  m.count_access(200, 1, 100, 0, T0);
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  proc.sample(1000, 10, 5);
  auto first = m.snapshot(T0 + 1s);
  EXPECT_FALSE((*first.workers)[0].cpu_percent);
  EXPECT_EQ((*first.workers)[0].mem_bytes, 5 * page);
  EXPECT_EQ(first.mem_bytes, 5 * page);
  proc.sample(2000, 20, 5);
  // Two samples already give a difference, 10 of 1000 ticks, but no figure is reported before the
  // third.
  EXPECT_FALSE((*m.snapshot(T0 + 2s).workers)[0].cpu_percent);
  proc.sample(3000, 120, 5);
  auto third = m.snapshot(T0 + 3s);
  // 100 of 1000 ticks, times the CPUs the daemon may use.
  const double expected = 10.0 * static_cast<double>(usable_cpu_count());
  EXPECT_DOUBLE_EQ(*(*third.workers)[0].cpu_percent, expected);
  // With a single worker the overall figure equals that worker's.
  EXPECT_DOUBLE_EQ(*third.cpu_percent, expected);
  // Unreadable files only remove their figures.
  std::filesystem::remove(proc.root + "/100/statm");
  EXPECT_FALSE(m.snapshot(T0 + 4s).mem_bytes);
}

}  // namespace
}  // namespace mervane
