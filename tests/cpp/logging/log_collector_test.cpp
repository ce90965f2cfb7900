// Rendering and routing of lines, buffering and the tick.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "core/logging/log_collector.hpp"
#include "logging/logging_test_support.hpp"

namespace mervane {
namespace {

using testing_support::read_file;
using testing_support::ScopedTz;
using testing_support::TempDir;

LogEvent log_event(LogLevel level, std::string message, std::optional<std::uint32_t> worker = 3) {
  return LogEvent{LogEvent::Log{level, 0, 4242, worker, std::move(message)}};
}

LogEvent access_event(std::string uri) {
  return LogEvent{LogEvent::Access{1042, 10, 1, "127.0.0.1", "GET", std::move(uri), "HTTP/1.1", 200, 5, 77}};
}

struct Fixture {
  TempDir dir;
  ScopedTz tz{"UTC"};
  std::string access = dir.file("access.log");
  std::string error = dir.file("error.log");
  std::string out = dir.file("stdout");
};

TEST(LogCollectorTest, RendersAndRoutesEveryKindOfRecord) {
  Fixture fx;
  int out_fd = ::open(fx.out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(out_fd, 0);
  {
    LogCollector c({.access_log = fx.access, .error_log = fx.error, .log_stdout = true, .stdout_fd = out_fd});
    c.handle(log_event(LogLevel::Info, "worker up"));
    c.handle(log_event(LogLevel::Warn, "from master\nsecond line", std::nullopt));
    c.handle(log_event(LogLevel::Error, "boom"));
    c.handle(access_event("/x"));
    c.handle(LogEvent{LogEvent::WorkerStats{1, 2, 3, 4, 5}});  // no line
    // Nothing reaches a file before the tick: lines are batched.
    EXPECT_EQ(read_file(fx.access), "");
    c.flush_stdout();
    c.tick();
  }
  ::close(out_fd);
  const std::string info = "[1970-01-01 00:00:00.000] INFO pid=4242 worker=3 - worker up\n";
  const std::string warn = "[1970-01-01 00:00:00.000] WARN pid=4242 - from master\nsecond line\n";
  const std::string error = "[1970-01-01 00:00:00.000] ERROR pid=4242 worker=3 - boom\n";
  const std::string access = "127.0.0.1 - - 1970-01-01 00:00:01.042 \"GET /x HTTP/1.1\" 200 5\n";
  EXPECT_EQ(read_file(fx.access), info + warn + access);
  EXPECT_EQ(read_file(fx.error), error);
  EXPECT_EQ(read_file(fx.out), info + warn + error + access);
}

TEST(LogCollectorTest, MissingFilesDropOnlyTheirOwnLines) {
  Fixture fx;
  // Only the error log, and an access log in a directory that does not exist.
  LogCollector c({.access_log = fx.dir.file("no/such/dir/access.log"), .error_log = fx.error});
  c.handle(log_event(LogLevel::Warn, "dropped"));
  c.handle(access_event("/dropped"));
  c.handle(log_event(LogLevel::Error, "kept"));
  c.tick();
  c.tick();  // an empty buffer writes nothing
  EXPECT_EQ(read_file(fx.error), "[1970-01-01 00:00:00.000] ERROR pid=4242 worker=3 - kept\n");
}

TEST(LogCollectorTest, FullBufferIsWrittenWithoutWaitingForTheTick) {
  Fixture fx;
  LogCollector c({.access_log = fx.access, .error_log = fx.error});
  std::string expected;
  // About 9,000 bytes of access lines: the record that passes 8,192 bytes writes them all.
  while (expected.size() <= LogCollector::kFlushThreshold) {
    c.handle(access_event("/" + std::string(100, 'a')));
    expected += "127.0.0.1 - - 1970-01-01 00:00:01.042 \"GET /" + std::string(100, 'a') + " HTTP/1.1\" 200 5\n";
  }
  EXPECT_EQ(read_file(fx.access), expected);
  c.handle(log_event(LogLevel::Error, std::string(LogCollector::kFlushThreshold, 'e')));
  EXPECT_EQ(read_file(fx.error), "[1970-01-01 00:00:00.000] ERROR pid=4242 worker=3 - " +
                                     std::string(LogCollector::kFlushThreshold, 'e') + "\n");
}

TEST(LogCollectorTest, ExtensionsSeeRecordsAndWriteBeforeTheFlush) {
  Fixture fx;
  struct Counter : CollectorExtension {
    int* records;
    explicit Counter(int* r) : records(r) {}
    void on_record(const LogEvent&) override { ++*records; }
    void on_tick(LogCollector& collector) override { collector.error_line("METRICS " + std::to_string(*records)); }
  };
  int records = 0;
  LogCollectorOptions options;
  options.error_log = fx.error;
  LogCollector c(options);
  c.add_extension(std::make_unique<Counter>(&records));
  c.handle(access_event("/"));
  c.handle(LogEvent{LogEvent::WorkerStats{}});
  c.tick();
  EXPECT_EQ(read_file(fx.error), "METRICS 2\n");
}

}  // namespace
}  // namespace mervane
