#include "core/logging/log_client.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace mervane {
namespace {

using namespace std::chrono_literals;

// A logger stand-in: a listening Unix socket that reads length-prefixed records.
class FakeLogger {
 public:
  explicit FakeLogger(std::string path) : path_(std::move(path)) {}
  ~FakeLogger() { stop(); }

  void listen() {
    ::unlink(path_.c_str());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path_.c_str(), path_.size());
    ASSERT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listen_fd_, 8), 0);
  }
  bool accept(std::chrono::milliseconds timeout) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_fd_ >= 0;
  }
  // Reads exactly n bytes; false on EOF or time-out.
  bool read_exact(char* buf, std::size_t n, std::chrono::milliseconds timeout = 3000ms) {
    std::size_t got = 0;
    while (got < n) {
      pollfd p{conn_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
      ssize_t r = ::read(conn_fd_, buf + got, n - got);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  // The next record, or nullopt at EOF/time-out. The length prefix is checked against the payload.
  std::optional<LogEvent> next(std::chrono::milliseconds timeout = 3000ms) {
    unsigned char len[4];
    if (!read_exact(reinterpret_cast<char*>(len), 4, timeout)) return std::nullopt;
    std::uint32_t n = len[0] | (len[1] << 8) | (len[2] << 16) | (static_cast<std::uint32_t>(len[3]) << 24);
    std::string payload(n, '\0');
    if (!read_exact(payload.data(), n, timeout)) return std::nullopt;
    auto e = decode_log_event(payload);
    EXPECT_TRUE(e) << e.error().to_string();
    if (!e) return std::nullopt;
    EXPECT_EQ(encode_log_event(*e).size(), n);
    return *e;
  }
  bool at_eof(std::chrono::milliseconds timeout) {
    char c;
    pollfd p{conn_fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && ::read(conn_fd_, &c, 1) == 0;
  }
  void stop() {
    if (conn_fd_ >= 0) ::close(conn_fd_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    conn_fd_ = listen_fd_ = -1;
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  int listen_fd_ = -1;
  int conn_fd_ = -1;
};

std::string socket_path() {
  return "/tmp/mervane-logtest-" + std::to_string(::getpid()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".sock";
}

LogEvent numbered(std::uint64_t i) { return LogEvent{LogEvent::Log{LogLevel::Info, i, 1, 2, std::to_string(i)}}; }

std::uint64_t number_of(const LogEvent& e) { return std::get<LogEvent::Log>(e.data).ts_millis; }

// The loss report a sender sends of its own: nullopt when `e` is another record.
std::optional<std::uint64_t> reported_drops(const LogEvent& e) {
  const auto* l = std::get_if<LogEvent::Log>(&e.data);
  if (l == nullptr || l->level != LogLevel::Warn || l->message.find(" dropped: ") == std::string::npos) return std::nullopt;
  EXPECT_EQ(l->message, dropped_records_message(std::stoull(l->message)));
  return std::stoull(l->message);
}

TEST(LogClient, QueueHoldsFourThousandNinetySixUntilTheLoggerComesAndReportsTheRestDropped) {
  std::string path = socket_path();
  FakeLogger logger(path);
  LogSender sender = new_log_client(path, 6);
  int accepted = 0;
  for (std::uint64_t i = 0; i < 5000; ++i) accepted += sender.offer(numbered(i)) ? 1 : 0;
  EXPECT_EQ(accepted, 4096);

  logger.listen();
  ASSERT_TRUE(logger.accept(3000ms));
  // The log says first that it is incomplete, and by how much, stamped as this process's record.
  auto report = logger.next();
  ASSERT_TRUE(report);
  EXPECT_EQ(reported_drops(*report), 904u);
  EXPECT_EQ(std::get<LogEvent::Log>(report->data).worker_id, 6u);
  EXPECT_EQ(std::get<LogEvent::Log>(report->data).pid, static_cast<std::uint32_t>(::getpid()));
  for (std::uint64_t i = 0; i < 4096; ++i) {
    auto e = logger.next();
    ASSERT_TRUE(e) << "record " << i;
    ASSERT_EQ(number_of(*e), i);
    EXPECT_EQ(std::get<LogEvent::Log>(e->data).message, std::to_string(i));
  }
  // Room again once drained: the sender keeps going on the same connection.
  EXPECT_TRUE(sender.offer(numbered(9999)));
  auto e = logger.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(number_of(*e), 9999u);
}

// Records refused in two bursts of overload less than a second apart are all counted, in reports
// an interval apart; the delivered ones arrive in order.
TEST(LogClient, DropsUnderOverloadAreReportedAtMostOncePerIntervalWithTheirCount) {
  std::string path = socket_path();
  FakeLogger logger(path);
  logger.listen();
  LogSender sender = new_log_client(path);
  ASSERT_TRUE(sender.offer(numbered(0)));
  ASSERT_TRUE(logger.accept(3000ms));
  ASSERT_EQ(number_of(*logger.next()), 0u);
  std::uint64_t offered = 0;
  std::uint64_t refused = 0;
  // While the logger reads nothing the socket fills, then the queue.
  auto overload = [&] {
    const std::uint64_t before = refused;
    while (refused < before + 100) {
      refused += sender.offer(LogEvent{LogEvent::Log{LogLevel::Info, ++offered, 1, 2, std::string(512, 'x')}}) ? 0 : 1;
    }
  };
  std::uint64_t delivered = 0;
  std::uint64_t last = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;  // (count, ts_millis)
  auto read_one = [&] {
    auto e = logger.next();
    if (!e) return false;
    if (auto n = reported_drops(*e)) {
      reports.emplace_back(*n, std::get<LogEvent::Log>(e->data).ts_millis);
    } else {
      ++delivered;
      EXPECT_GT(number_of(*e), last);
      last = number_of(*e);
    }
    return true;
  };
  overload();
  // The first report goes out as soon as the sender can write again, ahead of the queued records
  // (with the losses counted by then: the sender may still have been writing when they began).
  while (reports.empty()) ASSERT_TRUE(read_one());
  overload();
  std::uint64_t reported = 0;
  while (delivered + reported < offered) {
    ASSERT_TRUE(read_one()) << delivered << " delivered, " << reported << " reported of " << offered;
    reported = 0;
    for (auto& r : reports) reported += r.first;
  }
  EXPECT_EQ(reported, refused);
  ASSERT_GE(reports.size(), 2u);
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GE(reports[i].second - reports[i - 1].second, 950u) << "report " << i;  // wall clock, ms
  }
}

TEST(LogClient, ReconnectsAfterTheLoggerRestarts) {
  std::string path = socket_path();
  FakeLogger logger(path);
  logger.listen();
  LogSender sender = new_log_client(path);
  ASSERT_TRUE(sender.offer(numbered(1)));
  ASSERT_TRUE(logger.accept(3000ms));
  ASSERT_EQ(number_of(*logger.next()), 1u);

  logger.stop();
  logger.listen();
  // The first send after the restart may be lost with the old connection; later ones arrive.
  bool connected = false;
  std::uint64_t i = 2;
  for (; i < 200 && !connected; ++i) {
    sender.offer(numbered(i));
    connected = logger.accept(20ms);
  }
  ASSERT_TRUE(connected);
  sender.offer(numbered(1000));
  auto e = logger.next();
  ASSERT_TRUE(e);
  EXPECT_GE(number_of(*e), 2u);
}

// Attempts against a missing socket back off: a logger that appears at 1100 ms is found by the
// 1550 ms attempt, not at once and not after a further pause.
TEST(LogClient, ConnectAttemptsBackOff) {
  std::string path = socket_path();
  FakeLogger logger(path);
  auto start = std::chrono::steady_clock::now();
  LogSender sender = new_log_client(path);
  sender.offer(numbered(1));
  // Attempts come at about 0, 50, 150, 350, 750, 1550 and 2550 ms, each later than planned by
  // however long the sender thread took to start and to wake up, which on a loaded machine adds
  // up to tens of milliseconds. The logger appears in the middle of the 800 ms pause, far from
  // the attempts on either side, and is found at the attempt that ends it: a client retrying at
  // a short fixed pace finds it well before, one that stops retrying or backs off further not.
  std::this_thread::sleep_until(start + 1100ms);
  logger.listen();
  ASSERT_TRUE(logger.accept(3000ms));
  auto found = std::chrono::steady_clock::now() - start;
  EXPECT_GE(found, 1300ms);
  EXPECT_LT(found, 2400ms);
  EXPECT_EQ(number_of(*logger.next()), 1u);
}

TEST(LogClient, DeliversWhatIsQueuedThenClosesWhenEverySenderIsGone) {
  std::string path = socket_path();
  FakeLogger logger(path);
  logger.listen();
  {
    LogSender sender = new_log_client(path);
    LogSender copy = sender;
    for (std::uint64_t i = 0; i < 3; ++i) copy.offer(numbered(i));
  }
  ASSERT_TRUE(logger.accept(3000ms));
  for (std::uint64_t i = 0; i < 3; ++i) ASSERT_EQ(number_of(*logger.next()), i);
  EXPECT_TRUE(logger.at_eof(3000ms));
}

// Connects `sender` to `logger` (its first record read), then offers records 1..`count` of 8 KiB
// each: far more than the socket buffers hold, so while the logger reads nothing they cannot all
// go out.
void offer_past_the_socket_buffers(const LogSender& sender, FakeLogger& logger, std::uint64_t count) {
  sender.offer(numbered(0));
  ASSERT_TRUE(logger.accept(3000ms));
  ASSERT_EQ(number_of(*logger.next()), 0u);
  for (std::uint64_t i = 1; i <= count; ++i) {
    ASSERT_TRUE(sender.offer(LogEvent{LogEvent::Log{LogLevel::Info, i, 1, 2, std::string(8192, 'x')}}));
  }
}

TEST(LogClient, FlushWaitsUntilEverythingOfferedWentOut) {
  std::string path = socket_path();
  FakeLogger logger(path);
  logger.listen();
  LogSender sender = new_log_client(path);
  constexpr std::uint64_t kCount = 400;
  ASSERT_NO_FATAL_FAILURE(offer_past_the_socket_buffers(sender, logger, kCount));
  EXPECT_FALSE(sender.flush(100ms));
  std::thread reader([&] {
    for (std::uint64_t i = 1; i <= kCount; ++i) ASSERT_EQ(number_of(*logger.next()), i);
  });
  EXPECT_TRUE(sender.flush(10s));
  reader.join();
}

TEST(LogClient, FlushReachesALoggerThatCameUpWhileTheSenderWaitedToRetry) {
  std::string path = socket_path();
  LogSender sender = new_log_client(path);  // nobody listens yet: the sender backs off
  sender.offer(numbered(7));
  std::this_thread::sleep_for(200ms);  // a few failed attempts: the next one is a while away
  FakeLogger logger(path);
  logger.listen();
  // A process about to exit flushes: its last lines must not wait for (and die before) the retry.
  EXPECT_TRUE(sender.flush(5s));
  ASSERT_TRUE(logger.accept(3000ms));
  EXPECT_EQ(number_of(*logger.next()), 7u);
}

TEST(LogClient, FlushGivesUpAtItsLimitWhenNoLoggerComes) {
  EXPECT_TRUE(LogSender{}.flush(10s));
  LogSender sender = new_log_client(socket_path());  // no logger listens there
  sender.offer(numbered(1));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sender.flush(300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A process's last flush waits for a logger that reads, however slowly, but gives up on one that
// reads nothing after the stall bound rather than the whole limit.
TEST(LogClient, FlushGivesUpOnALoggerThatReadsNothingAndWaitsForOneThatReads) {
  std::string path = socket_path();
  FakeLogger logger(path);
  logger.listen();
  LogSender sender = new_log_client(path);
  constexpr std::uint64_t kCount = 400;
  ASSERT_NO_FATAL_FAILURE(offer_past_the_socket_buffers(sender, logger, kCount));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sender.flush(20s, 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // A reader slower in all than the stall bound, though never stalled that long, is waited for.
  std::thread reader([&] {
    for (std::uint64_t i = 1; i <= kCount; ++i) {
      ASSERT_EQ(number_of(*logger.next()), i);
      if (i % 40 == 0) std::this_thread::sleep_for(100ms);  // a logger busy writing its files
    }
  });
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(sender.flush(20s, 300ms));
  reader.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(LogClient, EmitLogStampsRecordsAndBuildsNothingBelowThreshold) {
  std::string path = socket_path();
  FakeLogger logger(path);
  logger.listen();
  SharedLogHandle h = make_log_handle(new_log_client(path), 4, false, true, LogLevel::Error);
  bool built = false;
  emit_log(h, LogLevel::Warn, [&] {
    built = true;
    return std::string("never");
  });
  EXPECT_FALSE(built);
  std::uint64_t before = now_ms();
  emit_log(h, LogLevel::Error, [] { return std::string("boom"); });
  ASSERT_TRUE(logger.accept(3000ms));
  auto e = logger.next();
  ASSERT_TRUE(e);
  const auto& l = std::get<LogEvent::Log>(e->data);
  EXPECT_EQ(l.level, LogLevel::Error);
  EXPECT_EQ(l.message, "boom");
  EXPECT_EQ(l.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(l.worker_id, 4u);
  EXPECT_GE(l.ts_millis, before);
  EXPECT_LE(l.ts_millis, now_ms());
}

// Records carry the pid of the process that made them, a child made by fork included, though the
// pid is read from the system once.
TEST(LogClient, ProcessIdIsReadOnceAndAgainAfterFork) {
  EXPECT_EQ(process_id(), static_cast<std::uint32_t>(::getpid()));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(process_id() == static_cast<std::uint32_t>(::getpid()) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(process_id(), static_cast<std::uint32_t>(::getpid()));
}

TEST(LogClient, HandleFromConfigFollowsLoggingActive) {
  ServerConfig c = default_server_config();
  c.log_level = "warn";
  SharedLogHandle quiet = make_log_handle(c, std::nullopt);
  EXPECT_FALSE(quiet->output);
  EXPECT_EQ(quiet->threshold, LogLevel::Warn);
  EXPECT_FALSE(quiet->sender.offer(numbered(1)));  // nobody runs a logger: nothing is queued

  c.error_log = "/tmp/e.log";
  ::setenv("MERVANE_LOG_SOCKET", socket_path().c_str(), 1);
  SharedLogHandle active = make_log_handle(c, 3);
  ::unsetenv("MERVANE_LOG_SOCKET");
  EXPECT_TRUE(active->output);
  EXPECT_EQ(active->worker_id, 3u);
  EXPECT_TRUE(active->sender.offer(numbered(1)));
}

TEST(LogClient, SocketPathFromEnvironment) {
  ::unsetenv("MERVANE_LOG_SOCKET");
  EXPECT_EQ(log_socket_path(), "/tmp/mervane-logger.sock");
  ::setenv("MERVANE_LOG_SOCKET", "", 1);
  EXPECT_EQ(log_socket_path(), "");
  ::setenv("MERVANE_LOG_SOCKET", "\xff", 1);
  EXPECT_EQ(log_socket_path(), "/tmp/mervane-logger.sock");
  ::setenv("MERVANE_LOG_SOCKET", "/run/l.sock", 1);
  EXPECT_EQ(log_socket_path(), "/run/l.sock");
  ::unsetenv("MERVANE_LOG_SOCKET");
}

}  // namespace
}  // namespace mervane
