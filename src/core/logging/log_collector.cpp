#include "core/logging/log_collector.hpp"

#include "core/text.hpp"

namespace mervane {

LogCollector::LogCollector(const LogCollectorOptions& options)
    : format_(options.access_log_format),
      access_file_(open_log_file(options.access_log)),
      error_file_(open_log_file(options.error_log)),
      log_stdout_(options.log_stdout),
      stdout_fd_(options.stdout_fd) {
  access_buf_.reserve(2 * kFlushThreshold);
  error_buf_.reserve(kFlushThreshold);
}

void LogCollector::handle(const LogEvent& event) {
  if (const auto* log = std::get_if<LogEvent::Log>(&event.data)) {
    log_line(log->level, log->ts_millis, log->pid, log->worker_id, log->message);
  } else if (const auto* access = std::get_if<LogEvent::Access>(&event.data)) {
    access_line({.ts_millis = access->ts_millis,
                 .remote = access->remote,
                 .method = access->method,
                 .uri = access->uri,
                 .version = access->version,
                 .status = access->status,
                 .size = access->size});
  }
  for (auto& extension : extensions_) extension->on_record(event);
}

void LogCollector::log_line(LogLevel level, std::uint64_t ts_millis, std::uint32_t pid,
                            std::optional<std::uint32_t> worker_id, std::string_view message) {
  std::string& buf = level == LogLevel::Error ? error_buf_ : access_buf_;
  std::size_t start = buf.size();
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
  after_line(std::string_view(buf).substr(start));
}

void LogCollector::access_line(const AccessLineFields& fields) {
  std::size_t start = access_buf_.size();
  format_.append(access_buf_, fields, clock_);
  access_buf_.push_back('\n');
  after_line(std::string_view(access_buf_).substr(start));
}

void LogCollector::after_line(std::string_view line) {
  if (log_stdout_) {
    stdout_buf_.append(line);
    if (stdout_buf_.size() > kFlushThreshold) flush_stdout();
  }
  // `line` points into a buffer that the flushes below empty: it is not used past this point.
  if (access_buf_.size() > kFlushThreshold) flush_log_buffer(access_file_, access_buf_);
  if (error_buf_.size() > kFlushThreshold) flush_log_buffer(error_file_, error_buf_);
}

void LogCollector::error_line(std::string_view text) {
  std::size_t start = error_buf_.size();
  error_buf_.append(text);
  error_buf_.push_back('\n');
  after_line(std::string_view(error_buf_).substr(start));
}

void LogCollector::tick() {
  for (auto& extension : extensions_) extension->on_tick(*this);
  flush_log_buffer(access_file_, access_buf_);
  flush_log_buffer(error_file_, error_buf_);
  flush_stdout();
}

void LogCollector::flush_stdout() {
  if (stdout_buf_.empty()) return;
  // A closed or failing standard output must not stop the collector: the copies are dropped.
  write_all(stdout_fd_, stdout_buf_.data(), stdout_buf_.size());
  stdout_buf_.clear();
}

}  // namespace mervane
