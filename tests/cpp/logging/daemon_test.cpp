// The logger daemon as a process: start failures, several writers, framing faults, stop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/logging/daemon.hpp"
#include "core/logging/log_client.hpp"
#include "core/logging/plugin_ipc_settings.hpp"
#include "logging/logging_test_support.hpp"

namespace mervane {
namespace {

using testing_support::connect_unix;
using testing_support::read_file;
using testing_support::TempDir;

struct PluginRow {
  const char* name;
  const char* drop_policy;
  const char* acl_mode;
  std::uint64_t bus_capacity;
  std::uint64_t max_clients;
  const char* error;  // empty: accepted
  PluginDropPolicy policy = PluginDropPolicy::DropOldest;
  bool same_user = true;
  std::uint64_t capacity_out = 0;
  std::uint64_t clients_out = 0;
};

class PluginSettingsTest : public ::testing::TestWithParam<PluginRow> {};

TEST_P(PluginSettingsTest, NormalisesOrRefuses) {
  const auto& row = GetParam();
  LoggerDaemonSettings s;
  s.plugin_drop_policy = row.drop_policy;
  s.plugin_acl_mode = row.acl_mode;
  s.plugin_bus_capacity = row.bus_capacity;
  s.plugin_max_clients = row.max_clients;
  s.plugin_write_timeout_ms = 0;
  auto r = normalize_plugin_settings(s);
  if (*row.error) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), std::string("Runtime error: ") + row.error);
    return;
  }
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->drop_policy, row.policy);
  EXPECT_EQ(r->acl_same_user, row.same_user);
  EXPECT_EQ(r->bus_capacity, row.capacity_out);
  EXPECT_EQ(r->max_clients, row.clients_out);
  EXPECT_EQ(r->write_timeout.count(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PluginSettingsTest,
    ::testing::Values(
        PluginRow{"Defaults", "drop_oldest", "same_user", 8192, 1024, "", PluginDropPolicy::DropOldest, true, 8192,
                  1024},
        PluginRow{"AnyCase", "DISCONNECT", "Same_User", 1000, 0, "", PluginDropPolicy::Disconnect, true, 1024, 1},
        PluginRow{"ZeroRaised", "drop_oldest", "OFF", 0, 1, "", PluginDropPolicy::DropOldest, false, 1, 1},
        PluginRow{"BlankKept", " disconnect", "off", 1, 1,
                  "Invalid plugin_drop_policy ' disconnect': expected 'drop_oldest' or 'disconnect'"},
        PluginRow{"BadAcl", "drop_oldest", "NONE", 1, 1, "Invalid plugin_acl_mode 'none': expected 'off' or 'same_user'"},
        PluginRow{"HugeBus", "drop_oldest", "off", (1ull << 63) + 1, 1,
                  "Invalid plugin_bus_capacity 9223372036854775809: expected at most 16777216"},
        PluginRow{"HugeClients", "drop_oldest", "off", 1, 1ull << 61,
                  "Invalid plugin_max_clients 2305843009213693952: expected at most 2305843009213693951"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoggerDaemonStartTest, FailuresAreReportedBeforeServing) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("taken"));
  LoggerDaemonSettings s;
  s.socket = dir.file("taken");
  auto r = run_logger_daemon(s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("Runtime error: Logger bind error: ")) << r.error().to_string();

  // The checks run after the log socket is bound, which leaves it behind.
  s.socket = dir.file("log.sock");
  s.plugin_acl_mode = "none";
  r = run_logger_daemon(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Runtime error: Invalid plugin_acl_mode 'none': expected 'off' or 'same_user'");
  EXPECT_TRUE(std::filesystem::exists(s.socket));

  s.plugin_acl_mode = "off";
  s.plugin_socket = dir.file("taken");
  r = run_logger_daemon(s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("Runtime error: Plugin IPC bind error: ")) << r.error().to_string();
}

// --- the daemon as a child process ---------------------------------------------------------

std::string prefix(std::uint32_t n) {
  return {static_cast<char>(n & 0xff), static_cast<char>(n >> 8 & 0xff), static_cast<char>(n >> 16 & 0xff),
          static_cast<char>(n >> 24)};
}

std::string framed(const LogEvent& e) {
  std::string body = encode_log_event(e);
  return prefix(static_cast<std::uint32_t>(body.size())) + body;
}

void send_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

class DaemonProcess {
 public:
  // `master`: the pid handed to the daemon as its master's (none: a daemon run by hand).
  explicit DaemonProcess(LoggerDaemonSettings settings, const std::string& stdout_path = "",
                         std::optional<pid_t> master = std::nullopt)
      : socket_(settings.socket) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("TZ", "UTC", 1);
      ::tzset();
      if (master) ::setenv(kLoggerMasterPidEnv, std::to_string(*master).c_str(), 1);
      if (!stdout_path.empty()) {
        int fd = ::open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
      }
      auto r = run_logger_daemon(settings);
      std::fprintf(stderr, "%s\n", r ? "returned" : r.error().to_string().c_str());
      ::_exit(3);
    }
    // Ready once the socket accepts connections.
    for (int i = 0; i < 500; ++i) {
      int fd = connect_unix(socket_);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "logger daemon did not start";
  }
  ~DaemonProcess() {
    if (pid_ > 0) stop();
  }
  // Sends SIGTERM and returns the wait status.
  int stop() {
    ::kill(pid_, SIGTERM);
    return wait();
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  pid_t pid() const { return pid_; }
  // Whether the daemon has ended, waiting at most `limit` for it.
  bool ended_within(std::chrono::milliseconds limit, int& status) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return true;
  }
  const std::string& socket() const { return socket_; }

 private:
  std::string socket_;
  pid_t pid_ = -1;
};

// Waits (at most 5 s) until the text of `path` satisfies `done`; returns the text last read.
template <typename Done>
std::string wait_for_text(const std::string& path, Done done) {
  std::string text;
  for (int i = 0; i < 500; ++i) {
    text = read_file(path);
    if (done(text)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return text;
}

// Waits (at most 5 s) until `path` holds `lines` line feeds.
std::string wait_for_lines(const std::string& path, std::size_t lines) {
  return wait_for_text(path, [&](const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines;
  });
}

std::vector<std::string> lines_containing(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    if (line.find(needle) != std::string::npos) out.push_back(line);
    start = end + 1;
  }
  return out;
}

TEST(LoggerDaemonProcessTest, CollectsFromSeveralWritersInTheirOrder) {
  TempDir dir;
  LoggerDaemonSettings s;
  s.socket = dir.file("log.sock");
  s.access_log = dir.file("access.log");
  s.error_log = dir.file("error.log");
  s.access_log_format = "%(h)s %(r)s %(s)s %(b)s";
  s.log_stdout = true;
  DaemonProcess daemon(s, dir.file("stdout"));

  constexpr int kWriters = 3;
  constexpr int kRecords = 400;
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = connect_unix(daemon.socket());
      std::string stream;
      for (int i = 0; i < kRecords; ++i) {
        std::string tag = std::to_string(w) + "/" + std::to_string(i);
        stream += framed(LogEvent{LogEvent::Log{LogLevel::Info, 0, 100u + w, w, "line " + tag}});
        stream += framed(LogEvent{LogEvent::Access{0, 100u + w, w, "w" + std::to_string(w), "GET",
                                                   "/" + tag + "?%(s)s", "HTTP/1.1", 200, 7, 1}});
        if (i == 5) {
          // Undecodable records are skipped; the connection goes on.
          stream += prefix(0);
          LogEvent bad{LogEvent::Log{LogLevel::Info, 0, 1, std::nullopt, "bad level"}};
          std::string body = encode_log_event(bad);
          body[4] = 5;  // level 5
          stream += prefix(static_cast<std::uint32_t>(body.size())) + body;
        }
      }
      stream += framed(LogEvent{LogEvent::Log{LogLevel::Error, 0, 100u + w, w, "done " + std::to_string(w)}});
      send_all(fd, stream);
      ::close(fd);
      // A connection that announces a record and closes delivers nothing.
      fd = connect_unix(daemon.socket());
      send_all(fd, prefix(10) + "abc");
      ::close(fd);
      // One announcing an absurd length is ended: what follows on it is never read.
      fd = connect_unix(daemon.socket());
      send_all(fd, prefix((16u << 20) + 1) +
                       framed(LogEvent{LogEvent::Log{LogLevel::Error, 0, 1, std::nullopt, "after absurd"}}));
      ::close(fd);
      ::_exit(0);
    }
    writers.push_back(pid);
  }
  for (pid_t pid : writers) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::string access = wait_for_lines(*s.access_log, 2 * kWriters * kRecords);
  std::string error = wait_for_lines(*s.error_log, kWriters);
  for (int w = 0; w < kWriters; ++w) {
    SCOPED_TRACE(w);
    std::string ws = std::to_string(w);
    auto logs = lines_containing(access, "worker=" + ws + " ");
    auto hits = lines_containing(access, "w" + ws + " GET");
    ASSERT_EQ(logs.size(), static_cast<std::size_t>(kRecords));
    ASSERT_EQ(hits.size(), static_cast<std::size_t>(kRecords));
    for (int i = 0; i < kRecords; ++i) {
      std::string tag = ws + "/" + std::to_string(i);
      ASSERT_EQ(logs[i], "[1970-01-01 00:00:00.000] INFO pid=10" + ws + " worker=" + ws + " - line " + tag);
      ASSERT_EQ(hits[i], "w" + ws + " GET /" + tag + "?%(s)s HTTP/1.1 200 7");
    }
    EXPECT_EQ(lines_containing(error, "done " + ws),
              std::vector<std::string>{"[1970-01-01 00:00:00.000] ERROR pid=10" + ws + " worker=" + ws + " - done " + ws});
  }
  EXPECT_EQ(lines_containing(error, "after absurd").size(), 0u);
  EXPECT_EQ(lines_containing(access, "bad level").size(), 0u);

  int status = daemon.stop();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  // Every line was also copied to standard output.
  std::string out = read_file(dir.file("stdout"));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2 * kWriters * kRecords + kWriters);
}

TEST(LoggerDaemonProcessTest, StopWritesWhatWasReceived) {
  TempDir dir;
  LoggerDaemonSettings s;
  s.socket = dir.file("log.sock");
  s.access_log = dir.file("access.log");
  s.log_stdout = true;
  s.plugin_socket = dir.file("bus.sock");
  s.plugin_socket_mode = 01640;
  s.metrics_interval_ms = 3'600'000;  // no PLUGIN_IPC line in the output this test reads
  DaemonProcess daemon(s, dir.file("stdout"));

  // The event-bus socket is bound just after the log socket.
  int bus = -1;
  for (int i = 0; i < 500 && bus < 0; ++i) {
    bus = connect_unix(*s.plugin_socket);
    if (bus < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(bus, 0);
  struct stat st{};
  ASSERT_EQ(::stat(s.plugin_socket->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ::close(bus);

  int fd = connect_unix(s.socket);
  send_all(fd, framed(LogEvent{LogEvent::Log{LogLevel::Info, 0, 1, std::nullopt, "last words"}}));
  ::close(fd);
  // The standard-output copy shows the record was handled; the file line waits for the next tick,
  // which the stop comes well before (a lost line would be the norm without a final flush).
  const std::string line = "[1970-01-01 00:00:00.000] INFO pid=1 - last words\n";
  EXPECT_EQ(wait_for_lines(dir.file("stdout"), 1), line);
  int status = daemon.stop();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(read_file(*s.access_log), line);
}

LogEvent access_record(std::uint32_t pid, std::uint64_t i) {
  return LogEvent{LogEvent::Access{0, pid, 1, "w", "GET", "/" + std::to_string(i), "HTTP/1.1", 200, 7, 1}};
}

std::string access_burst(std::uint32_t pid, std::uint64_t from, std::uint64_t count) {
  std::string stream;
  for (std::uint64_t i = from; i < from + count; ++i) stream += framed(access_record(pid, i));
  return stream;
}

// A daemon whose access log holds each request line alone.
LoggerDaemonSettings request_lines_settings(const TempDir& dir) {
  LoggerDaemonSettings s;
  s.socket = dir.file("log.sock");
  s.access_log = dir.file("access.log");
  s.access_log_format = "%(r)s";
  return s;
}

std::size_t count_lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// Records a writer has sent are written out even when the stop comes before the daemon has read
// them: it reads on until the writer is gone.
TEST(LoggerDaemonProcessTest, StopWritesWhatIsStillInTheSocket) {
  TempDir dir;
  const LoggerDaemonSettings s = request_lines_settings(dir);
  DaemonProcess daemon(s);
  int fd = connect_unix(s.socket);
  ASSERT_GE(fd, 0);
  send_all(fd, framed(access_record(1, 0)));
  ASSERT_EQ(count_lines(wait_for_lines(*s.access_log, 1)), 1u);  // the connection is being read
  // While the daemon is stopped, the socket fills with records it has not read.
  ASSERT_EQ(::kill(daemon.pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() {
      if (pid > 0) ::kill(pid, SIGCONT);  // whatever fails below, the daemon is not left stopped
    }
  } resume{daemon.pid()};
  int stopped = 0;
  ASSERT_EQ(::waitpid(daemon.pid(), &stopped, WUNTRACED), daemon.pid());
  ASSERT_TRUE(WIFSTOPPED(stopped));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const std::string frame = framed(access_record(1, 100000));  // every record of this size
  // Many records per write, as the log client's writes pile up in the socket.
  const std::string chunk = access_burst(1, 100000, 100);
  std::size_t written = 0;
  for (;;) {
    const ssize_t n = ::write(fd, chunk.data() + written % chunk.size(), chunk.size() - written % chunk.size());
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ASSERT_GT(written / frame.size(), 1000u);
  ::kill(daemon.pid(), SIGTERM);
  ::close(fd);
  ::kill(daemon.pid(), SIGCONT);
  resume.pid = 0;
  const int status = daemon.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(count_lines(read_file(*s.access_log)), 1 + written / frame.size());
}

// A daemon with a master outlives it: the stop signals that a whole process group or service
// gets are not its end while the master runs; once the master is gone it reads its connections
// to their end, the workers' last records included, and only then ends.
TEST(LoggerDaemonProcessTest, WithAMasterEndsOnlyAfterItAndItsWriters) {
  TempDir dir;
  const LoggerDaemonSettings s = request_lines_settings(dir);
  pid_t master = ::fork();
  if (master == 0) {
    ::pause();
    ::_exit(0);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
  } reap{master};
  DaemonProcess daemon(s, "", master);
  int worker = connect_unix(s.socket);
  ASSERT_GE(worker, 0);
  send_all(worker, access_burst(2, 0, 100));
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ASSERT_EQ(::kill(daemon.pid(), sig), 0);
  // Each signal is noted (so that an operator sees why the daemon is still there) and passed over.
  const std::string noted = "while the master (PID " + std::to_string(master) + ") runs";
  const std::string seen = wait_for_text(
      *s.access_log, [&](const std::string& text) { return lines_containing(text, noted).size() >= 3; });
  ASSERT_EQ(lines_containing(seen, noted).size(), 3u);
  // Still serving: a new connection's records are written.
  int late = connect_unix(s.socket);
  ASSERT_GE(late, 0);
  send_all(late, access_burst(3, 100, 100));
  ::close(late);
  EXPECT_EQ(count_lines(wait_for_lines(*s.access_log, 203)), 203u);

  // The master goes; its worker drains on and sends more before it ends.
  ::kill(master, SIGKILL);
  ::waitpid(master, nullptr, 0);
  reap.pid = 0;
  send_all(worker, access_burst(2, 200, 20000));
  ::close(worker);
  int status = 0;
  ASSERT_TRUE(daemon.ended_within(std::chrono::seconds(20), status));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(count_lines(read_file(*s.access_log)), 20203u);
}

}  // namespace
}  // namespace mervane
