// Rendering and routing of lines, buffering and the tick.
#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include <fcntl.h>
#include <unistd.h>

#include <future>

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

// "[{time}] ERROR pid={this process} - [Logger] {text}\n" with any time stamp.
::testing::Matcher<std::string> own_error_line(const std::string& text) {
  return ::testing::MatchesRegex(R"(\[[-0-9 :.]{23}\] ERROR pid=)" + std::to_string(::getpid()) +
                                 R"( - \[Logger\] )" + text + "\n");
}

TEST(LogCollectorTest, MissingFilesDropOnlyTheirOwnLines) {
  Fixture fx;
  // Only the error log, and an access log in a directory that does not exist.
  const std::string missing = fx.dir.file("no/such/dir/access.log");
  LogCollector c({.access_log = missing, .error_log = fx.error});
  c.handle(log_event(LogLevel::Warn, "dropped"));
  c.handle(access_event("/dropped"));
  c.handle(log_event(LogLevel::Error, "kept"));
  c.tick();
  c.tick();  // an empty buffer writes nothing
  const std::string kept = "[1970-01-01 00:00:00.000] ERROR pid=4242 worker=3 - kept\n";
  const std::string error_log = read_file(fx.error);
  ASSERT_EQ(error_log.substr(0, kept.size()), kept);
  // The lost lines are counted and said on the error log.
  EXPECT_THAT(error_log.substr(kept.size()),
              own_error_line("2 log records dropped: the logger could not write " + missing +
                             R"( \(No such file or directory\), so that log is incomplete)"));
}

// Where the losses of each file are said: on the error log while it takes writes, else on
// standard error.
struct NoticeRoute {
  const char* name;
  bool access_fails;  // on the full device
  bool error_fails;
  bool error_lines;  // an ERROR line is written in the same tick
  // Where the notices are expected: the access log's in the error log and on standard error,
  // the error log's on standard error.
  bool access_in_error_log;
  bool access_on_stderr;
  bool error_on_stderr;
};

class LogCollectorNoticeRoute : public ::testing::TestWithParam<NoticeRoute> {};

TEST_P(LogCollectorNoticeRoute, LossesAreSaidWhereTheyCanBeRead) {
  const NoticeRoute& row = GetParam();
  Fixture fx;
  const std::string err = fx.dir.file("stderr");
  int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(err_fd, 0);
  // Two names for the full device, so that each notice says which file it is about.
  const std::string access = row.access_fails ? fx.dir.file("access.full") : fx.access;
  const std::string error = row.error_fails ? fx.dir.file("error.full") : fx.error;
  ASSERT_EQ(::symlink("/dev/full", fx.dir.file("access.full").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/full", fx.dir.file("error.full").c_str()), 0);
  {
    LogCollector c({.access_log = access, .error_log = error, .stderr_fd = err_fd});
    c.handle(access_event("/a"));
    if (row.error_lines) c.handle(log_event(LogLevel::Error, "boom"));
    c.tick(WriteLosses::Clock::time_point{});
  }
  ::close(err_fd);
  auto names = [](const std::string& text, const std::string& file) {
    return text.find("dropped: the logger could not write " + file + " (No space left on device)") !=
           std::string::npos;
  };
  const std::string error_log = row.error_fails ? "" : read_file(fx.error);
  const std::string on_stderr = read_file(err);
  EXPECT_EQ(names(error_log, access), row.access_in_error_log) << error_log;
  EXPECT_EQ(names(on_stderr, access), row.access_on_stderr) << on_stderr;
  EXPECT_EQ(names(on_stderr, error), row.error_on_stderr) << on_stderr;
}

INSTANTIATE_TEST_SUITE_P(
    Routes, LogCollectorNoticeRoute,
    ::testing::Values(NoticeRoute{"access_fails", true, false, false, true, false, false},
                      NoticeRoute{"error_fails", false, true, true, false, false, true},
                      NoticeRoute{"both_fail", true, true, true, false, true, true},
                      // The error log is not yet known to fail: the access log's notice is tried
                      // there first, then said on standard error (the error log's own loss, that
                      // notice, is said at a later tick).
                      NoticeRoute{"both_fail_no_error_lines", true, true, false, false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogCollectorTest, AStandardErrorNobodyReadsHoldsNothingUp) {
  Fixture fx;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  const std::string block(4096, 'x');
  while (::write(fds[1], block.data(), block.size()) > 0) {
  }
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) & ~O_NONBLOCK);  // a full pipe that would block
  LogCollector c({.access_log = "/dev/full", .stderr_fd = fds[1]});
  c.handle(access_event("/a"));
  auto ticked = std::async(std::launch::async, [&] { c.tick(); });
  const bool done = ticked.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  char drain[65536];
  while (::read(fds[0], drain, sizeof drain) > 0) {
  }
  ticked.wait();
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_TRUE(done) << "the tick waited for a reader of standard error";
}

}  // namespace
}  // namespace mervane
