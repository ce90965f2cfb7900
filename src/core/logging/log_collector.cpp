/*
 * Turns records into text lines, gathers them in two memory buffers and writes these out in
 * batches. A record enters through handle(), is rendered straight into the access or error buffer,
 * and after_line() then marks its end, copies it for standard output and flushes a buffer that has
 * grown too large. tick() writes out what remains and then reports what the files could not take.
 * Those reports are lines too and pass through the same buffers, so the order of the steps in a
 * tick matters.
 */
#include "core/logging/log_collector.hpp"

#include <unistd.h>

#include "core/text.hpp"

namespace mervane {

LogCollector::LogCollector(const LogCollectorOptions& options)
    : format_(options.access_log_format),
      access_file_(options.access_log),
      error_file_(options.error_log),
      log_stdout_(options.log_stdout),
      stdout_fd_(options.stdout_fd),
      stderr_fd_(options.stderr_fd) {
  access_buf_.reserve(2 * kFlushThreshold);
  error_buf_.reserve(kFlushThreshold);
}

void LogCollector::handle(const LogEvent& event) {
  if (const auto* log = std::get_if<LogEvent::Log>(&event.data)) {
    log_line(log->level, log->ts_millis, log->pid, log->worker_id, log->message);
  } else if (const auto* access = std::get_if<LogEvent::Access>(&event.data)) {
    // The record's pid, worker id, duration and cut flag are not handed to the format; extensions
    // still see them in the whole record.
    access_line({.ts_millis = access->ts_millis,
                 .remote = access->remote,
                 .method = access->method,
                 .uri = access->uri,
                 .version = access->version,
                 .status = access->status,
                 .size = access->size});
  }
  // Runs for WorkerStats records too, which match neither branch above.
  for (auto& extension : extensions_) extension->on_record(event);
}

void LogCollector::log_line(LogLevel level, std::uint64_t ts_millis, std::uint32_t pid,
                            std::optional<std::uint32_t> worker_id, std::string_view message) {
  std::string& buf = level == LogLevel::Error ? error_buf_ : access_buf_;
  // Taken before rendering, since after_line() finds the new line by this offset.
  std::size_t start = buf.size();
  append_log_line(buf, level, ts_millis, pid, worker_id, message);
  after_line(buf, start);
}

void LogCollector::append_log_line(std::string& buf, LogLevel level, std::uint64_t ts_millis, std::uint32_t pid,
                                   std::optional<std::uint32_t> worker_id, std::string_view message) {
  buf.push_back('[');
  clock_.append(buf, ts_millis);
  buf.append("] ");
  buf.append(to_string(level));
  buf.append(" pid=");
  append_decimal(buf, pid);
  if (worker_id) {
    buf.append(" worker=");
    append_decimal(buf, *worker_id);
  }
  buf.append(" - ");
  buf.append(message);
  buf.push_back('\n');
}

void LogCollector::access_line(const AccessLineFields& fields) {
  std::size_t start = access_buf_.size();
  format_.append(access_buf_, fields, clock_);
  access_buf_.push_back('\n');
  after_line(access_buf_, start);
}

// Marking and copying come before the flushes, while `start` and the buffer's size still describe
// the new line. With 8150 bytes pending, a 60-byte line starts at 8150 and brings the size to
// 8210, above 8192, so the buffer is flushed; at exactly 8192 it would wait.
void LogCollector::after_line(std::string& buf, std::size_t start) {
  file_of(buf).record_ends(buf.size());
  if (log_stdout_) {
    stdout_buf_.append(std::string_view(buf).substr(start));
    if (stdout_buf_.size() > kFlushThreshold) flush_stdout();
  }
  if (access_buf_.size() > kFlushThreshold) access_file_.flush(access_buf_);
  if (error_buf_.size() > kFlushThreshold) error_file_.flush(error_buf_);
}

void LogCollector::error_line(std::string_view text) {
  std::size_t start = error_buf_.size();
  error_buf_.append(text);
  error_buf_.push_back('\n');
  after_line(error_buf_, start);
}

// Notices follow the flushes so that they can cover losses from this very tick, and standard
// output goes last because a notice may add a copy to it.
void LogCollector::tick(std::chrono::steady_clock::time_point now) {
  for (auto& extension : extensions_) extension->on_tick(*this);
  access_file_.look_at_path();
  error_file_.look_at_path();
  access_file_.flush(access_buf_);
  error_file_.flush(error_buf_);
  say_write_notices(now);
  flush_stdout();
}

void LogCollector::say_write_notices(std::chrono::steady_clock::time_point now) {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const std::uint64_t ts = now_ms();
  std::string to_stderr;
  std::string error_log_fallback;  // the access log's notice, should the error log refuse it too
  // A notice that the file takes writes again (or was reopened) goes into the file itself too,
  // where the operator sees the gap; that copy is not repeated on standard output.
  auto into_file = [&](LogFile& file, std::string& buf, LogLevel level, const WriteNotice& notice,
                       const std::string& text) {
    // A Dropped notice stays out of the file it concerns.
    if (notice.kind == WriteNotice::Kind::Dropped) return;
    append_log_line(buf, level, ts, pid, std::nullopt, text);
    // append_log_line() bypasses after_line(), so the record's end has to be marked here.
    file.record_ends(buf.size());
  };
  bool said = false;
  if (auto notice = access_file_.losses().take_notice(now)) {
    const std::string text = "[Logger] " + write_notice_message(*notice, access_file_.path());
    into_file(access_file_, access_buf_, LogLevel::Warn, *notice, text);
    if (error_file_.configured() && !error_file_.losses().failing()) {
      log_line(LogLevel::Error, ts, pid, std::nullopt, text);
      // Kept aside because the error log, though not failing now, may still refuse the line when
      // it is flushed below.
      append_log_line(error_log_fallback, LogLevel::Error, ts, pid, std::nullopt, text);
    } else {
      append_log_line(to_stderr, LogLevel::Error, ts, pid, std::nullopt, text);
    }
    said = true;
  }
  if (auto notice = error_file_.losses().take_notice(now)) {
    const std::string text = "[Logger] " + write_notice_message(*notice, error_file_.path());
    into_file(error_file_, error_buf_, LogLevel::Error, *notice, text);
    append_log_line(to_stderr, LogLevel::Error, ts, pid, std::nullopt, text);
    said = true;
  }
  if (!said) return;
  access_file_.flush(access_buf_);
  error_file_.flush(error_buf_);
  // Inserted at the front so that the access log's notice still precedes the error log's own.
  if (!error_log_fallback.empty() && error_file_.losses().failing()) to_stderr.insert(0, error_log_fallback);
  // Standard error is the master's: the operator's terminal or the service's journal. When it
  // fails too, or nobody reads it, there is nowhere left to say so.
  write_without_waiting(stderr_fd_, to_stderr);
}

void LogCollector::flush_stdout() {
  if (stdout_buf_.empty()) return;
  // A closed or failing standard output must not stop the collector: the copies are dropped.
  write_all(stdout_fd_, stdout_buf_.data(), stdout_buf_.size());
  stdout_buf_.clear();
}

}  // namespace mervane
