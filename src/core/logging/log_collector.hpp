// The collector of the logger daemon: renders every record into a line and routes it.
//
// Log lines of TRACE..WARN and access lines go to the access buffer (the `access_log` file),
// ERROR lines to the error buffer (the `error_log` file); with `log_stdout` every line is also
// copied to standard output. Buffers are written out on every tick (200 ms) and as soon as one
// holds more than kFlushThreshold bytes, so a burst costs one write per 8 KiB of lines.
//
// A file that cannot be written loses its records, which are counted (see LogFile and
// WriteLosses); on the tick the collector says so, at most once a second per file, in an ERROR
// line of the error log when that one is writable (the access log's losses), else on standard
// error, and once the file takes writes again, in that file too.
//
// The collector is pure with respect to time and sockets: the daemon's loop feeds it records and
// ticks. Not thread-safe: one task owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/server_config.hpp"
#include "core/logging/access_log_format.hpp"
#include "core/logging/log_client.hpp"
#include "core/logging/log_file.hpp"
#include "core/logging/log_time.hpp"

namespace mervane {

struct LogCollectorOptions {
  std::string access_log_format{kDefaultAccessLogFormat};
  std::optional<std::string> access_log{};
  std::optional<std::string> error_log{};
  bool log_stdout = false;
  int stdout_fd = 1;  // where the copies go; tests point it at a pipe
  int stderr_fd = 2;  // where the losses of a log file go when the error log cannot take them
};

class LogCollector;

// Something else that consumes the record stream beside the lines (request counters, the
// event bus). Called on the collector's task; must not block.
class CollectorExtension {
 public:
  virtual ~CollectorExtension() = default;
  // After the record's line (if any) has been rendered.
  virtual void on_record(const LogEvent& event) = 0;
  // On every tick, before the buffers are written: lines given to collector.error_line() go out
  // with them.
  virtual void on_tick(LogCollector& collector) = 0;
};

class LogCollector {
 public:
  static constexpr std::size_t kFlushThreshold = 8192;

  // Opens the files (a file that does not open is silently left out).
  explicit LogCollector(const LogCollectorOptions& options);

  void add_extension(std::unique_ptr<CollectorExtension> extension) {
    extensions_.push_back(std::move(extension));
  }

  // Renders and routes one record; WorkerStats records give no line.
  void handle(const LogEvent& event);

  // "[{time}] {LEVEL} pid={pid}[ worker={id}] - {message}\n"; the message is written as received.
  void log_line(LogLevel level, std::uint64_t ts_millis, std::uint32_t pid,
                std::optional<std::uint32_t> worker_id, std::string_view message);
  // The access-log format applied to the fields, plus a line feed.
  void access_line(const AccessLineFields& fields);

  // A line the collector does not render itself (the metrics lines), without its line feed:
  // appended to the error buffer and, with log_stdout, copied to standard output.
  void error_line(std::string_view text);

  // The periodic tick: lets the extensions add their lines, writes out both buffers (access
  // first, then error), says what the files could not take (see WriteLosses), then writes the
  // standard-output copies. `now` paces those notices.
  void tick(std::chrono::steady_clock::time_point now);
  void tick() { tick(std::chrono::steady_clock::now()); }
  // Writes the pending standard-output copies; the loop calls it whenever it runs out of records,
  // so copies appear promptly without one write per line.
  void flush_stdout();

 private:
  // The line that starts at `start` of `buf` (one of the two buffers) is complete.
  void after_line(std::string& buf, std::size_t start);
  LogFile& file_of(const std::string& buf) { return &buf == &error_buf_ ? error_file_ : access_file_; }
  // Appends a log line to `out` without routing it (log_line's rendering).
  void append_log_line(std::string& out, LogLevel level, std::uint64_t ts_millis, std::uint32_t pid,
                       std::optional<std::uint32_t> worker_id, std::string_view message);
  // Says what each file could not take: the WriteLosses notices, rendered as lines of the
  // logger's own ("[Logger] ..."), at ERROR in the error log and on standard error, at WARN in
  // the access log.
  void say_write_notices(std::chrono::steady_clock::time_point now);

  AccessLogFormat format_;
  LogFile access_file_;
  LogFile error_file_;
  std::string access_buf_;
  std::string error_buf_;
  std::string stdout_buf_;
  bool log_stdout_;
  int stdout_fd_;
  int stderr_fd_;
  LogTimestampCache clock_;
  std::vector<std::unique_ptr<CollectorExtension>> extensions_;
};

}  // namespace mervane
