#include "core/logging/daemon.hpp"

#include <poll.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/logging/bus_publisher.hpp"
#include "core/logging/event_broadcast.hpp"
#include "core/logging/event_bus.hpp"
#include "core/logging/log_client.hpp"
#include "core/logging/log_collector.hpp"
#include "core/logging/metrics.hpp"
#include "core/logging/plugin_ipc_settings.hpp"
#include "core/logging/record_framer.hpp"
#include "core/logging/record_queue.hpp"
#include "core/file_write.hpp"
#include "core/text.hpp"
#include "core/unix_listener.hpp"

namespace mervane {

namespace {

using asio::local::stream_protocol;
constexpr auto kTickPeriod = std::chrono::milliseconds(200);
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

ServerError daemon_error(std::string message) { return ServerError::runtime_error(std::move(message)); }

std::string system_text(const std::error_code& ec) { return os_error_text(ec.value()); }

// Makes `acceptor` listen at `path` (see core/unix_listener.hpp), its file with mode `mode`. The
// log socket is owner-only: a local user who could connect could write lines into the logs.
// `stage` receives what failed.
std::error_code listen_at(stream_protocol::acceptor& acceptor, const std::string& path, mode_t mode,
                          const char*& stage) {
  auto fd = listen_unix_socket(path, mode, &stage);
  if (!fd) return std::error_code(fd.error().os_errno(), std::system_category());
  std::error_code ec;
  acceptor.assign(stream_protocol(), *fd, ec);
  if (ec) ::close(*fd);
  return ec;
}

// Tells the master that every socket accepts (kLoggerReadyFdEnv). Only a pipe is written to, so
// a stray number can never reach a descriptor the daemon uses.
void report_ready() {
  const char* text = std::getenv(kLoggerReadyFdEnv);
  if (text == nullptr) return;
  int fd = -1;
  const char* end = text + std::strlen(text);
  auto [at, ec] = std::from_chars(text, end, fd);
  struct stat st {};
  if (ec != std::errc{} || at != end || fd <= 2 || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  (void)write_all(fd, "R");
  ::close(fd);
}

// The socket file this daemon bound, removed when the daemon ends (a master's socket is named
// after its pid, so one left behind by every run would pile up), unless another daemon has
// taken the path over meanwhile.
class OwnSocketFile {
 public:
  explicit OwnSocketFile(std::string path) : path_(std::move(path)) {
    struct stat st;
    if (::stat(path_.c_str(), &st) == 0) id_ = {st.st_dev, st.st_ino};
  }
  void remove() const {
    struct stat st;
    if (id_ && ::stat(path_.c_str(), &st) == 0 && std::pair{st.st_dev, st.st_ino} == *id_) ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  std::optional<std::pair<dev_t, ino_t>> id_;
};

// One connection of a master or worker: reads records until the peer closes, a read fails or the
// peer announces a record no real client would send. An undecodable record is skipped; the next
// length prefix is read as usual.
asio::awaitable<void> read_log_connection(stream_protocol::socket socket, RecordQueue& queue,
                                          std::size_t& open_connections) {
  ++open_connections;
  struct Closed {
    std::size_t& open;
    ~Closed() { --open; }
  } closed{open_connections};
  LogRecordFramer framer;
  for (;;) {
    auto room = framer.prepare();
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(room.data(), room.size()), kAsTuple);
    if (ec) co_return;
    framer.commit(n);
    for (;;) {
      auto next = framer.next();
      if (next.status == LogRecordFramer::Status::TooLarge) co_return;
      if (next.status == LogRecordFramer::Status::NeedMore) break;
      auto event = decode_log_event(next.record);
      if (!event) continue;
      // A full queue stops this reader (and so, through the socket, its writer) until the
      // collector catches up.
      while (!queue.try_push(*event)) co_await queue.wait_for_space();
    }
  }
}

// The collector's record side: takes everything queued without suspending, then writes the
// standard-output copies and waits for more.
asio::awaitable<void> collect_records(LogCollector& collector, RecordQueue& queue) {
  LogEvent event;
  for (;;) {
    while (queue.try_pop(event)) collector.handle(event);
    collector.flush_stdout();
    co_await queue.wait_for_record();
  }
}

// The collector's clock: the first tick at once, then every 200 ms on a fixed schedule, so ticks
// missed while the thread was busy are taken one after another.
asio::awaitable<void> tick_collector(LogCollector& collector) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    collector.tick();
    due += kTickPeriod;
    timer.expires_at(due);
    co_await timer.async_wait(kAsTuple);
  }
}

// The master that started this daemon, named by kLoggerMasterPidEnv. A pidfd refers to that very
// process, so a pid reused after the master's exit is never taken for it; where pidfds are not
// available the parent pid is compared instead (the master spawns the daemon itself).
class MasterWatch {
 public:
  // Empty (never gone) when the variable is absent or holds no valid pid.
  static MasterWatch from_environment() {
    MasterWatch w;
    const char* text = std::getenv(kLoggerMasterPidEnv);
    if (text == nullptr) return w;
    pid_t pid = 0;
    const char* end = text + std::strlen(text);
    auto [at, ec] = std::from_chars(text, end, pid);
    if (ec != std::errc{} || at != end || pid <= 1) return w;
    w.pid_ = pid;
    w.fd_ = ::pidfd_open(pid, 0);
    if (w.fd_ < 0 && errno == ESRCH) w.gone_ = true;
    return w;
  }
  MasterWatch() = default;
  MasterWatch(MasterWatch&& o) noexcept : pid_(o.pid_), fd_(std::exchange(o.fd_, -1)), gone_(o.gone_) {}
  MasterWatch& operator=(MasterWatch&&) = delete;
  ~MasterWatch() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool active() const { return pid_ != 0; }
  bool gone() {
    if (gone_ || !active()) return gone_;
    if (fd_ >= 0) {
      pollfd p{fd_, POLLIN, 0};
      gone_ = ::poll(&p, 1, 0) > 0;  // a pidfd turns readable when its process ends
    } else {
      gone_ = ::getppid() != pid_;
    }
    return gone_;
  }

 private:
  pid_t pid_ = 0;
  int fd_ = -1;
  bool gone_ = false;
};

// Ends the daemon the way SIGTERM does (buffered lines written first) once its master is gone.
// The connections still open are read to their end first, for at most kDrainTicks: the master's
// last records may still sit in its socket, and its workers end with it.
constexpr int kDrainTicks = 5;
asio::awaitable<void> watch_master(MasterWatch watch, const std::size_t& open_connections) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!watch.gone()) {
    timer.expires_after(kTickPeriod);
    co_await timer.async_wait(kAsTuple);
  }
  for (int i = 0; i < kDrainTicks && open_connections > 0; ++i) {
    timer.expires_after(kTickPeriod);
    co_await timer.async_wait(kAsTuple);
  }
  ::raise(SIGTERM);
}

asio::awaitable<Result<void>> accept_log_connections(stream_protocol::acceptor& acceptor, RecordQueue& queue,
                                                     std::size_t& open_connections) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
    if (ec) co_return fail(daemon_error("Logger accept error: " + system_text(ec)));
    asio::co_spawn(ex, read_log_connection(std::move(socket), queue, open_connections), asio::detached);
  }
}

}  // namespace

Result<void> run_logger_daemon(const LoggerDaemonSettings& settings) {
  // Standard output may be a pipe whose reader went away: a failed copy is dropped, not fatal.
  std::signal(SIGPIPE, SIG_IGN);
  // The daemon runs in a process group of its own, in the background of its master's terminal: a
  // terminal set to stop background writers (tostop) must not stop the log_stdout copies.
  std::signal(SIGTTOU, SIG_IGN);

  // Log connections being read (one thread: no lock), and the event bus with its counters and
  // failure table. Declared before the runtime, whose end destroys the readers and sessions that
  // still refer to them.
  std::size_t open_connections = 0;
  std::optional<EventBroadcast> bus;
  PluginIpcStats ipc_stats;
  AuthFailureTable auth_failures;
  asio::io_context io(1);
  stream_protocol::acceptor acceptor(io);
  const char* stage = "";
  if (auto ec = listen_at(acceptor, settings.socket, 0600, stage)) {
    return fail(daemon_error("Logger bind error: " + system_text(ec)));
  }
  const OwnSocketFile own_socket(settings.socket);
  auto plugin = normalize_plugin_settings(settings);
  if (!plugin) return fail(plugin.error());

  RecordQueue queue(io.get_executor());

  stream_protocol::acceptor bus_listener(io);
  if (settings.plugin_socket) {
    const std::string& path = *settings.plugin_socket;
    if (auto ec = listen_at(bus_listener, path, settings.plugin_socket_mode & 0777, stage)) {
      if (std::string_view(stage) == "chmod") {
        return fail(daemon_error("Failed to set plugin socket permissions (" + octal_text(settings.plugin_socket_mode) +
                                 ") on " + path + ": " + system_text(ec)));
      }
      return fail(daemon_error("Plugin IPC bind error: " + system_text(ec)));
    }
    bus.emplace(static_cast<std::size_t>(plugin->bus_capacity));
    asio::co_spawn(io, serve_event_bus(bus_listener, *bus, *plugin, ipc_stats, auth_failures), asio::detached);
  }

  LogCollector collector({.access_log_format = settings.access_log_format,
                          .access_log = settings.access_log,
                          .error_log = settings.error_log,
                          .log_stdout = settings.log_stdout});
  collector.add_extension(std::make_unique<CollectorMetrics>(MetricsOptions{
      .interval_ms = settings.metrics_interval_ms,
      .top_errors_limit = settings.metrics_top_errors_limit,
      .workers_enabled = settings.metrics_workers_enabled,
      .os_enabled = settings.metrics_os_enabled,
      .percentiles_enabled = settings.metrics_percentiles_enabled,
      .bus = bus ? &*bus : nullptr,
      .ipc = bus ? &ipc_stats : nullptr}));
  if (bus) collector.add_extension(std::make_unique<RecordPublisher>(*bus));
  asio::co_spawn(io, collect_records(collector, queue), asio::detached);
  asio::co_spawn(io, tick_collector(collector), asio::detached);

  // Lines still buffered when the daemon is told to stop are written out first; the signal is then
  // raised again so the exit status still says how the process ended.
  asio::signal_set stop_signals(io, SIGTERM, SIGINT, SIGHUP);
  stop_signals.async_wait([&](const std::error_code& ec, int signo) {
    if (ec) return;
    LogEvent event;
    while (queue.try_pop(event)) collector.handle(event);
    collector.flush_stdout();
    collector.tick();
    own_socket.remove();
    std::signal(signo, SIG_DFL);
    ::raise(signo);
  });

  report_ready();

  if (auto watch = MasterWatch::from_environment(); watch.active()) {
    asio::co_spawn(io, watch_master(std::move(watch), open_connections), asio::detached);
  }

  std::optional<Result<void>> outcome;
  asio::co_spawn(io, accept_log_connections(acceptor, queue, open_connections),
                 [&](std::exception_ptr error, Result<void> result) {
                   outcome = error ? Result<void>(fail(daemon_error("Logger accept error: internal failure")))
                                   : std::move(result);
                   io.stop();
                 });
  io.run();
  if (!outcome) return fail(daemon_error("Logger accept error: stopped"));
  return std::move(*outcome);
}

}  // namespace mervane
