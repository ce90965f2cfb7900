#include "core/logging/daemon.hpp"

#include <fcntl.h>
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
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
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
#include "core/standard_streams.hpp"
#include "core/stop_timing.hpp"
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

// The log connections being read, for the daemon's end (one thread: no lock).
struct LogConnections {
  std::size_t open = 0;
  std::chrono::steady_clock::time_point last_read{};  // when records last came in or were taken
};

// One connection of a master or worker: reads records until the peer closes, a read fails or the
// peer announces a record no real client would send. An undecodable record is skipped; the next
// length prefix is read as usual.
asio::awaitable<void> read_log_connection(stream_protocol::socket socket, RecordQueue& queue,
                                          LogConnections& connections) {
  ++connections.open;
  struct Closed {
    std::size_t& open;
    ~Closed() { --open; }
  } closed{connections.open};
  LogRecordFramer framer;
  for (;;) {
    auto room = framer.prepare();
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(room.data(), room.size()), kAsTuple);
    if (ec) co_return;
    framer.commit(n);
    connections.last_read = std::chrono::steady_clock::now();
    for (;;) {
      auto next = framer.next();
      if (next.status == LogRecordFramer::Status::TooLarge) co_return;
      if (next.status == LogRecordFramer::Status::NeedMore) break;
      // A full queue stops this reader (and so, through the socket, its writer) until the
      // collector catches up. The record is decoded into its place in the queue (the view into
      // the framer's buffer stays valid while this reader waits: only it reads into that buffer).
      LogEvent* slot;
      while ((slot = queue.back_slot()) == nullptr) {
        co_await queue.wait_for_space();
        connections.last_read = std::chrono::steady_clock::now();  // held back, not quiet
      }
      if (!decode_log_event(next.record, *slot)) continue;
      queue.push();
    }
  }
}

// The collector's record side: takes everything queued without suspending, then writes the
// standard-output copies and waits for more.
asio::awaitable<void> collect_records(LogCollector& collector, RecordQueue& queue) {
  for (;;) {
    for (const LogEvent* event; (event = queue.front()) != nullptr; queue.pop()) collector.handle(*event);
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
  // Empty (no master) when the variable is absent or holds no valid pid.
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
  pid_t pid() const { return pid_; }
  // Whether the master still runs (false without one).
  bool alive() { return active() && !gone(); }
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
  // Waits until the master is gone: at once through the pidfd, else by a look every tick.
  asio::awaitable<void> wait_gone() {
    auto ex = co_await asio::this_coro::executor;
    if (const int fd = fd_ >= 0 && !gone() ? ::dup(fd_) : -1; fd >= 0) {
      asio::posix::stream_descriptor pidfd(ex, fd);
      std::error_code ec;
      co_await pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
    }
    asio::steady_timer timer(ex);
    while (!gone()) {
      timer.expires_after(kTickPeriod);
      co_await timer.async_wait(kAsTuple);
    }
  }

 private:
  pid_t pid_ = 0;
  int fd_ = -1;
  bool gone_ = false;
};

// How long a master's workers may go on once the master is gone: its worker_timeout
// (kLoggerWorkerTimeoutEnv, the default when absent) and a margin for their exit.
std::chrono::seconds orphan_drain_limit() {
  std::uint64_t secs = ServerConfig{}.worker_timeout;
  if (const char* text = std::getenv(kLoggerWorkerTimeoutEnv)) {
    std::uint64_t v = 0;
    const char* end = text + std::strlen(text);
    if (auto [at, ec] = std::from_chars(text, end, v); ec == std::errc{} && at == end) secs = v;
  }
  return clamped_worker_timeout(secs) + kLoggerExitMargin;
}

// The end of the daemon. Asked to end (a stop signal, its master gone), it goes on reading what
// its connections still deliver, so that records already written to the log socket are not lost
// with it: until every connection has ended (its writer is gone) and the queue is empty, or, at a
// signal, until the open ones have been quiet for a tick (a writer that is still running may
// never close), and at the latest by the limit. Then it writes out every line it holds, removes
// its socket file and raises the signal again, so the exit status still says how it ended.
class DaemonEnd {
 public:
  using Clock = std::chrono::steady_clock;

  DaemonEnd(RecordQueue& queue, LogCollector& collector, const LogConnections& connections,
            const OwnSocketFile& socket)
      : queue_(queue), collector_(collector), connections_(connections), socket_(socket) {}

  // `quiet_ends`: a signal's end, where open connections that delivered nothing for a tick count
  // as done. A second request can only make the end come sooner.
  void request(asio::io_context& io, int signo, Clock::duration limit, bool quiet_ends) {
    const auto give_up = Clock::now() + limit;
    quiet_ends_ = quiet_ends_ || quiet_ends;
    if (requested_) {
      give_up_ = std::min(give_up_, give_up);
      return;
    }
    requested_ = true;
    signo_ = signo;
    give_up_ = give_up;
    asio::co_spawn(io, finish(), asio::detached);
  }

 private:
  bool done() const {
    if (queue_.size() > 0) return false;
    if (connections_.open == 0) return true;
    return quiet_ends_ && Clock::now() - connections_.last_read >= kTickPeriod;
  }

  asio::awaitable<void> finish() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!done() && Clock::now() < give_up_) {
      timer.expires_after(kEndCheck);
      co_await timer.async_wait(kAsTuple);
    }
    LogEvent event;
    while (queue_.try_pop(event)) collector_.handle(event);
    collector_.flush_stdout();
    collector_.tick();
    socket_.remove();
    std::signal(signo_, SIG_DFL);
    ::raise(signo_);
  }

  static constexpr auto kEndCheck = std::chrono::milliseconds(20);

  RecordQueue& queue_;
  LogCollector& collector_;
  const LogConnections& connections_;
  const OwnSocketFile& socket_;
  bool requested_ = false;
  bool quiet_ends_ = false;
  int signo_ = SIGTERM;
  Clock::time_point give_up_;
};

// At a signal, a daemon without a master (or whose master is gone) ends after reading what is
// still coming in, for at most this long: what a queue and a socket's buffers hold takes a small
// part of it even on a loaded machine, and a writer that goes on sending cannot hold the stop.
constexpr auto kSignalDrainLimit = std::chrono::seconds(2);

// Stop signals. A daemon whose master runs ignores them: a signal sent to the whole process
// group or service (a terminal's Ctrl-C, systemctl stop) reaches the daemon with the master and
// its workers, which go on draining their requests and sending their records for a while; the
// daemon ends after them, when the master is gone. Without a master the first one ends it.
void on_stop_signal(asio::signal_set& signals, asio::io_context& io, MasterWatch& master, DaemonEnd& end,
                    LogCollector& collector) {
  signals.async_wait([&](const std::error_code& ec, int signo) {
    if (ec) return;
    if (master.alive()) {
      collector.log_line(LogLevel::Info, now_ms(), static_cast<std::uint32_t>(::getpid()), std::nullopt,
                         std::string("[Logger] Received SIG") + ::sigabbrev_np(signo) + " while the master (PID " +
                             std::to_string(master.pid()) + ") runs: ending after it and its workers");
      on_stop_signal(signals, io, master, end, collector);
      return;
    }
    end.request(io, signo, kSignalDrainLimit, true);
  });
}

// Ends the daemon once its master is gone. Its workers may still be finishing their requests (a
// master killed outright, say): their records are waited for as long as they may run on.
asio::awaitable<void> end_after_master(MasterWatch& master, DaemonEnd& end, asio::io_context& io) {
  co_await master.wait_gone();
  end.request(io, SIGTERM, orphan_drain_limit(), false);
}

asio::awaitable<Result<void>> accept_log_connections(stream_protocol::acceptor& acceptor, RecordQueue& queue,
                                                     LogConnections& connections) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
    if (ec) co_return fail(daemon_error("Logger accept error: " + system_text(ec)));
    asio::co_spawn(ex, read_log_connection(std::move(socket), queue, connections), asio::detached);
  }
}

}  // namespace

Result<void> run_logger_daemon(const LoggerDaemonSettings& settings) {
  // Standard output may be a pipe whose reader went away: a failed copy is dropped, not fatal.
  std::signal(SIGPIPE, SIG_IGN);
  // A log file that reaches the file size limit fails its writes (EFBIG), which are counted and
  // reported like any other, rather than ending the daemon.
  std::signal(SIGXFSZ, SIG_IGN);
  hold_standard_streams();
  // The daemon runs in a process group of its own, in the background of its master's terminal: a
  // terminal set to stop background writers (tostop) must not stop the log_stdout copies.
  std::signal(SIGTTOU, SIG_IGN);

  // Log connections being read (one thread: no lock), and the event bus with its counters and
  // failure table. Declared before the runtime, whose end destroys the readers and sessions that
  // still refer to them.
  LogConnections connections;
  std::optional<EventBroadcast> bus;
  PluginIpcStats ipc_stats;
  AuthFailureTable auth_failures;
  asio::io_context io(1);
  // Taken before the log socket accepts: a stop signal sent once a writer could connect is held
  // until the daemon is ready to act on it, not taken by the default action meanwhile.
  asio::signal_set stop_signals(io, SIGTERM, SIGINT, SIGHUP);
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

  MasterWatch master = MasterWatch::from_environment();
  DaemonEnd end(queue, collector, connections, own_socket);
  on_stop_signal(stop_signals, io, master, end, collector);

  report_ready();

  if (master.active()) asio::co_spawn(io, end_after_master(master, end, io), asio::detached);

  std::optional<Result<void>> outcome;
  asio::co_spawn(io, accept_log_connections(acceptor, queue, connections),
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
