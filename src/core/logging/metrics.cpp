/*
 * Counts access and worker-stats records in running totals and turns them into periodic figures.
 * Each access record passes through on_record to count_access, which updates the server totals,
 * the optional histogram and, through entry, the row of the worker it names. When the interval has
 * passed, tick calls snapshot, which derives rates and percentiles, builds the worker rows and, if
 * asked, has sample_os fill in CPU and memory from the proc tree; the same event then feeds the
 * METRICS line and the bus. CPU figures are differences between two samplings, so each snapshot
 * with OS sampling on moves the baseline for the next.
 */
#include "core/logging/metrics.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_set>

#include "core/config/server_config.hpp"
#include "core/logging/bus_publisher.hpp"
#include "core/text.hpp"

namespace mervane {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr auto kActiveWindow = std::chrono::seconds(15);

// Compares b with the room left above a instead of adding first, because an unsigned sum would
// wrap before it could be tested.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept { return b > kMax - a ? kMax : a + b; }
void saturating_inc(std::uint64_t& v) noexcept { v = saturating_add(v, 1); }

enum StatusClass : int { k2xx = 0, k3xx = 1, k4xx = 2, k5xx = 3, kOther = -1 };
// Tests run from the highest class down, so 500 and everything above, 600 included, lands in 5xx;
// codes below 200 get kOther, which is no valid index into the status array and must be checked
// first.
int status_class(std::uint16_t s) noexcept {
  if (s >= 500) return k5xx;
  if (s >= 400) return k4xx;
  if (s >= 300) return k3xx;
  if (s >= 200) return k2xx;
  return kOther;
}

// An unsigned decimal with an optional leading plus sign, nothing else.
std::optional<std::uint64_t> parse_unsigned(std::string_view field) {
  // from_chars takes no plus sign, so it is stripped here. A lone "+" then leaves an empty field
  // and is refused, as are "12x", a negative number and a value too large for 64 bits.
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (ec != std::errc{} || end != field.data() + field.size()) return std::nullopt;
  return v;
}

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Calls `f` with each whitespace-separated field; stops early when it returns false.
template <class F>
void for_each_field(std::string_view text, F f) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    // Trailing whitespace leaves an empty last field, which is not passed on.
    if (i > start && !f(text.substr(start, i - start))) return;
  }
}

// The beginning of a small /proc file (at most `limit` bytes); nothing when it cannot be read.
std::optional<std::string> read_proc_file(const std::string& path, std::size_t limit = 4096) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(limit, '\0');
  std::size_t have = 0;
  // One read may return less than the file holds, so reading goes on until end of file, an error
  // or the limit. An error after a successful open still returns the bytes that arrived, possibly
  // none; the parsers answer an empty text with nullopt.
  while (have < limit) {
    ssize_t n = ::read(fd, text.data() + have, limit - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(have);
  return text;
}

void append_fixed(std::string& out, double v, int decimals) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  // snprintf returns the length the full text would have had, which can exceed the buffer, so the
  // count is capped at the 63 characters it can hold.
  if (n > 0) out.append(buf, static_cast<std::size_t>(std::min<int>(n, sizeof buf - 1)));
}

}  // namespace

void LatencyHistogram::record(std::uint64_t micros) noexcept {
  // lower_bound finds the first bound not below the duration: 50 goes to bucket 0, 51 to bucket 1,
  // and 100,000,001 passes every bound and gives index 20, the overflow bucket.
  auto it = std::lower_bound(kLatencyBounds.begin(), kLatencyBounds.end(), micros);
  saturating_inc(buckets[static_cast<std::size_t>(it - kLatencyBounds.begin())]);
}

// Walks the buckets until the running count reaches the wanted rank. With three durations in the
// 50 bucket and one in the 100 bucket, q = 0.5 gives rank 2 and answers 50, while q = 0.95 gives
// ceil(3.8) = 4 and answers 100. The result is a bucket bound, not a measured duration.
std::optional<std::uint64_t> latency_percentile(const LatencyHistogram* histogram, double q) {
  if (histogram == nullptr) return std::nullopt;
  std::uint64_t n = 0;
  for (auto b : histogram->buckets) n = saturating_add(n, b);
  if (n == 0) return std::nullopt;
  double want = std::ceil(q * static_cast<double>(n));
  // The literal rounds to 2^64 as a double, and converting a double that large to a 64-bit integer
  // is undefined, so such a rank becomes kMax without a cast.
  std::uint64_t target = want <= 0 ? 0 : want >= 18446744073709551615.0 ? kMax : static_cast<std::uint64_t>(want);
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < kLatencyBounds.size(); ++i) {
    running = saturating_add(running, histogram->buckets[i]);
    if (running >= target) return kLatencyBounds[i];
  }
  // Reached when the rank falls in the overflow bucket, which has no upper bound; the real
  // duration is then longer than the value returned.
  return kLatencyBounds.back();
}

PluginWorkerRow worker_snapshot_row(std::uint32_t id, const WorkerMetricsEntry& e, MetricsClock::time_point at) {
  PluginWorkerRow row;
  row.id = id;
  if (e.pid) row.pid = static_cast<std::int32_t>(*e.pid);
  row.active = at - e.last_seen <= kActiveWindow;
  row.restarts = e.restarts;
  auto up = std::chrono::duration_cast<std::chrono::seconds>(at - e.started).count();
  row.uptime_secs = up > 0 ? static_cast<std::uint64_t>(up) : 0;
  row.req_total = e.requests;
  // A worker in its first second has an uptime of 0 whole seconds, so its rate is given as 0
  // instead of dividing by zero.
  row.rps = row.uptime_secs == 0 ? 0.0 : static_cast<double>(e.requests) / static_cast<double>(row.uptime_secs);
  if (e.requests != 0) {
    row.success_rate = static_cast<double>(e.successes) / static_cast<double>(e.requests);
    row.error_rate = static_cast<double>(e.errors) / static_cast<double>(e.requests);
  }
  row.active_connections = e.active_connections;
  return row;
}

std::optional<std::uint64_t> parse_proc_stat_total(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  // The space matters: it tells the line for all CPUs from those of single ones, such as "cpu0".
  if (!line.starts_with("cpu ")) return std::nullopt;
  std::uint64_t total = 0;
  bool first = true;
  for_each_field(line, [&](std::string_view field) {
    // The first field is the "cpu" label and is skipped; "cpu 10 5 20" gives 35. A field that is
    // no plain number adds nothing and does not stop the sum.
    if (first) {
      first = false;
    } else if (auto v = parse_unsigned(field)) {
      total = saturating_add(total, *v);
    }
    return true;
  });
  return total;
}

std::optional<std::uint64_t> parse_pid_stat_ticks(std::string_view text) {
  // The command name may itself hold spaces and parentheses, so counting fields from the start of
  // the text would go astray. The last ")" is the one that ends the name.
  auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::optional<std::uint64_t> user, system;
  int index = 0;
  bool bad = false;
  for_each_field(text.substr(close + 1), [&](std::string_view field) {
    ++index;
    if (index == 12 || index == 13) {
      auto v = parse_unsigned(field);
      if (!v) bad = true;
      (index == 12 ? user : system) = v;
    }
    return index < 13 && !bad;
  });
  if (bad || !user || !system) return std::nullopt;
  return saturating_add(*user, *system);
}

std::optional<std::uint64_t> parse_statm_resident_pages(std::string_view text) {
  int index = 0;
  std::optional<std::uint64_t> pages;
  for_each_field(text, [&](std::string_view field) {
    if (++index == 2) {
      pages = parse_unsigned(field);
      return false;
    }
    return true;
  });
  return pages;
}

// interval_ is computed from options_, so options_ has to stay declared before it in the class.
// Taking start as the last emission puts the first one a full interval after the start.
CollectorMetrics::CollectorMetrics(MetricsOptions options, MetricsClock::time_point start)
    : options_(std::move(options)),
      interval_(std::chrono::milliseconds(std::max<std::uint64_t>(options_.interval_ms, 1))),
      start_(start),
      last_emission_(start) {
  if (options_.percentiles_enabled) histogram_.emplace();
}

void CollectorMetrics::on_record(const LogEvent& event) {
  if (const auto* a = std::get_if<LogEvent::Access>(&event.data)) {
    count_access(a->status, a->duration_micros, a->pid, a->worker_id, MetricsClock::now(), a->cut);
  } else if (const auto* s = std::get_if<LogEvent::WorkerStats>(&event.data)) {
    if (options_.workers_enabled) apply_worker_stats(*s, MetricsClock::now());
  }
}

// Finds or creates a worker's entry and marks it as seen now. Returns null when the id is new and
// the table is full, so callers must check. Entries are not removed, and a map keeps its elements
// in place, so the pointer stays good while other workers are added.
WorkerMetricsEntry* CollectorMetrics::entry(std::uint32_t id, std::uint32_t pid, MetricsClock::time_point now) {
  auto it = workers_.find(id);
  if (it == workers_.end()) {
    if (workers_.size() >= kMaxWorkers) return nullptr;
    WorkerMetricsEntry fresh;
    fresh.pid = pid;
    fresh.started = fresh.last_seen = now;
    it = workers_.emplace(id, fresh).first;
  }
  WorkerMetricsEntry& e = it->second;
  // The same worker id with another pid is a restarted worker: its own counts start again.
  if (e.pid && *e.pid != pid) {
    // The restart count survives the reset below and stops at its maximum instead of wrapping to
    // 0.
    if (e.restarts != UINT32_MAX) ++e.restarts;
    e.started = now;
    e.requests = e.successes = e.errors = e.errors_4xx = e.errors_5xx = 0;
  }
  e.pid = pid;
  e.last_seen = now;
  return &e;
}

void CollectorMetrics::count_access(std::uint16_t status, std::uint64_t d, std::uint32_t pid,
                                    std::optional<std::uint32_t> worker_id, MetricsClock::time_point now, bool cut) {
  ++total_;
  // Totals are updated before the worker is looked up, so a record without a worker id, or one the
  // full table turns away, still counts for the server. A 3xx is neither success nor failure:
  // eight 200s, one 304 and one 404 give rates of 0.8 and 0.1. A cut 200 raises both the 2xx count
  // and the failures.
  const int cls = status_class(status);
  if (cls != kOther) ++status_[static_cast<std::size_t>(cls)];
  // A response its client could not complete failed, whatever its head said.
  const bool failed = cut || cls == k4xx || cls == k5xx;
  if (cls == k2xx && !cut) ++successful_;
  if (failed) ++failed_;
  duration_sum_ += d;  // wraps past 2^64, as documented
  duration_min_ = std::min(duration_min_, d);
  duration_max_ = std::max(duration_max_, d);
  if (histogram_) histogram_->record(d);
  if (!worker_id) return;
  WorkerMetricsEntry* e = entry(*worker_id, pid, now);
  if (e == nullptr) return;
  saturating_inc(e->requests);
  if (cls == k2xx && !cut) saturating_inc(e->successes);
  if (failed) saturating_inc(e->errors);
  if (cls == k4xx) saturating_inc(e->errors_4xx);
  if (cls == k5xx) saturating_inc(e->errors_5xx);
}

void CollectorMetrics::apply_worker_stats(const LogEvent::WorkerStats& s, MetricsClock::time_point now) {
  WorkerMetricsEntry* e = entry(s.worker_id, s.pid, now);
  if (e == nullptr) return;
  e->active_connections = s.active_connections;
  // Two sources feed this count: access records seen here and the worker's own total. Taking the
  // larger keeps it from going back, so 12 counted against 10 reported stays 12. It relies on
  // entry having zeroed the count for a new pid; otherwise the old process's total would win.
  e->requests = std::max(e->requests, s.total_requests);
}

// Fills CPU and memory into rows that have a pid. A CPU figure needs earlier readings: the first
// sampling stores the total ticks, the second a pid's own ticks, and the third can give a
// percentage. A file that cannot be read leaves its figure absent and does not disturb the other
// rows.
void CollectorMetrics::sample_os(std::vector<PluginWorkerRow>& rows) {
  const std::string& root = options_.proc_root;
  std::optional<std::uint64_t> total;
  if (auto text = read_proc_file(root + "/stat")) total = parse_proc_stat_total(*text);
  const long page = ::sysconf(_SC_PAGESIZE);
  const double cpus = static_cast<double>(std::max<std::uint64_t>(usable_cpu_count(), 1));
  std::unordered_set<std::uint32_t> sampled;
  for (auto& row : rows) {
    if (!row.pid) continue;
    const auto pid = static_cast<std::uint32_t>(*row.pid);
    const std::string dir = root + "/" + std::to_string(pid);
    if (total) {
      std::optional<std::uint64_t> ticks;
      if (auto text = read_proc_file(dir + "/stat")) ticks = parse_pid_stat_ticks(*text);
      if (ticks && previous_total_ticks_) {
        sampled.insert(pid);
        // try_emplace leaves an existing entry alone, so a known pid keeps its old ticks for the
        // difference below, and a new one just stores its starting point.
        auto [it, fresh] = previous_pid_ticks_.try_emplace(pid, *ticks);
        if (!fresh) {
          const std::uint64_t old = std::exchange(it->second, *ticks);
          // The total must have advanced, or the division below would be by zero or by a wrapped
          // unsigned difference.
          if (*total > *previous_total_ticks_) {
            // The total covers the ticks of all CPUs, so the share is scaled by the CPU count to
            // make one fully busy CPU read as 100. With 50 of 400 ticks used on 4 CPUs, the result
            // is 50 / 400 * 100 * 4 = 50 percent. Ticks that went down count as no use.
            const double used = *ticks > old ? static_cast<double>(*ticks - old) : 0.0;
            row.cpu_percent = used / static_cast<double>(*total - *previous_total_ticks_) * 100.0 * cpus;
          }
        }
      }
    }
    if (page > 0) {
      if (auto text = read_proc_file(dir + "/statm")) {
        if (auto pages = parse_statm_resident_pages(*text)) {
          const auto p = static_cast<std::uint64_t>(page);
          row.mem_bytes = *pages > kMax / p ? kMax : *pages * p;
        }
      }
    }
  }
  if (total) {
    // Pids that are no longer any worker's (restarted workers) are forgotten, so the map does not
    // grow with every restart over a long run.
    if (previous_total_ticks_) std::erase_if(previous_pid_ticks_, [&](const auto& kv) { return !sampled.contains(kv.first); });
    // Stored after the rows are done, since they need the previous value. When the total could not
    // be read, both it and the pids' ticks keep their old values, so the next difference spans the
    // same longer period on both sides.
    previous_total_ticks_ = total;
  }
}

// Builds the event from the running counts without resetting them. Calling it also advances the
// CPU baseline when OS sampling is on, so an extra call shortens the period the next figures
// cover.
PluginMetricsEvent CollectorMetrics::snapshot(MetricsClock::time_point now) {
  PluginMetricsEvent m;
  const auto uptime = now - start_;
  const double uptime_secs = std::chrono::duration<double>(uptime).count();
  m.uptime_secs = static_cast<std::uint64_t>(std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(uptime).count(), 0));
  m.total_requests = total_;
  m.successful_requests = successful_;
  m.failed_requests = failed_;
  // Without a request the rates and the average are left at their defaults, which avoids dividing
  // by zero.
  if (total_ != 0) {
    m.requests_per_second = uptime_secs > 0 ? static_cast<double>(total_) / uptime_secs : 0.0;
    m.success_rate = static_cast<double>(successful_) / static_cast<double>(total_);
    m.failure_rate = static_cast<double>(failed_) / static_cast<double>(total_);
    m.avg_response_time_micros = duration_sum_ / total_;
  }
  m.min_response_time_micros = duration_min_;
  m.max_response_time_micros = duration_max_;
  const LatencyHistogram* h = histogram_ ? &*histogram_ : nullptr;
  m.p50_response_time_micros = latency_percentile(h, 0.5);
  m.p95_response_time_micros = latency_percentile(h, 0.95);
  m.p99_response_time_micros = latency_percentile(h, 0.99);
  m.p999_response_time_micros = latency_percentile(h, 0.999);
  m.status_2xx = status_[k2xx];
  m.status_3xx = status_[k3xx];
  m.status_4xx = status_[k4xx];
  m.status_5xx = status_[k5xx];

  std::vector<PluginWorkerRow> rows;
  rows.reserve(workers_.size());
  for (const auto& [id, e] : workers_) rows.push_back(worker_snapshot_row(id, e, now));
  // Sampling runs before the sums below, which add up whatever figures the rows received.
  if (options_.os_enabled && !rows.empty()) sample_os(rows);
  double cpu = 0;
  std::uint64_t mem = 0;
  for (const auto& row : rows) {
    if (row.cpu_percent) cpu += *row.cpu_percent;
    if (row.mem_bytes) mem = saturating_add(mem, *row.mem_bytes);
  }
  // A sum of zero leaves the field unset, so no measurement and no measurable use look the same to
  // the reader.
  if (cpu > 0) m.cpu_percent = cpu;
  if (mem != 0) m.mem_bytes = mem;

  m.error_rate = m.failure_rate;
  m.error_4xx = m.status_4xx;
  m.error_5xx = m.status_5xx;
  std::vector<PluginTopError> top;
  if (m.status_4xx != 0) top.push_back({"4xx", m.status_4xx});
  if (m.status_5xx != 0) top.push_back({"5xx", m.status_5xx});
  if (options_.top_errors_limit != 0 && !top.empty()) {
    if (top.size() > options_.top_errors_limit) top.resize(static_cast<std::size_t>(options_.top_errors_limit));
    m.top_errors = std::move(top);
  }
  // Rows are built even when they are not to be published, because the CPU and memory sums come
  // from them. The move has to come after those sums.
  if (options_.workers_enabled) m.workers = std::move(rows);
  return m;
}

std::string CollectorMetrics::metrics_line(const PluginMetricsEvent& m) {
  std::string line = "METRICS";
  auto count = [&](const char* name, std::uint64_t v) {
    line += name;
    append_decimal(line, v);
  };
  auto fraction = [&](const char* name, double v, int decimals) {
    line += name;
    append_fixed(line, v, decimals);
  };
  count(" total_requests=", m.total_requests);
  fraction(" rps=", m.requests_per_second, 2);
  fraction(" success_rate=", m.success_rate, 4);
  fraction(" failure_rate=", m.failure_rate, 4);
  count(" avg_us=", m.avg_response_time_micros);
  count(" min_us=", m.min_response_time_micros);
  count(" max_us=", m.max_response_time_micros);
  count(" status_2xx=", m.status_2xx);
  count(" status_3xx=", m.status_3xx);
  count(" status_4xx=", m.status_4xx);
  count(" status_5xx=", m.status_5xx);
  return line;
}

void CollectorMetrics::tick(LogCollector& collector, MetricsClock::time_point now) {
  // Ticks may come more often than the interval; early ones do nothing. The next interval counts
  // from this tick, not from when it was due: with 5 seconds set and a tick at 7, the next
  // emission is due at 12, so a late tick causes no burst.
  if (now - last_emission_ < interval_) return;
  last_emission_ = now;
  if (total_ != 0) {
    PluginMetricsEvent m = snapshot(now);
    // The line is rendered before the event is moved into the bus message; the other order would
    // read a moved-from event.
    collector.error_line(metrics_line(m));
    if (options_.bus != nullptr) publish_event(*options_.bus, PluginEvent{std::move(m)});
  }
  // Stands outside the request check, so this line is written each interval even while no request
  // has been counted.
  if (options_.ipc != nullptr) collector.error_line(render_plugin_ipc_line(*options_.ipc));
}

}  // namespace mervane
