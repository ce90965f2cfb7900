#include "core/server/sync_worker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <csignal>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/http/engine/recoverable.hpp"
#include "core/http/engine/sync_connection.hpp"
#include "core/runtime/listen_socket.hpp"
#include "core/runtime/master_link.hpp"
#include "core/runtime/thread_name.hpp"
#include "core/runtime/unique_fd.hpp"
#include "core/server/detail/connection_park.hpp"
#include "core/server/detail/connection_queue.hpp"
#include "core/server/detail/connection_refuser.hpp"

namespace mervane {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kMaxConsecutiveAcceptErrors = 10;

struct Accepted {
  UniqueFd socket;
  PeerAddress peer;
};

using Queue = detail::ConnectionQueue<Accepted>;

std::string worker_prefix(std::uint32_t id) { return "[Worker " + std::to_string(id) + "] "; }

// --- signals ---------------------------------------------------------------------------------
// The handler only writes the signal number to a process-wide pipe; the worker's signal thread
// reads it, logs, sets the stop flag and wakes the accept loop. SA_RESTART keeps interrupted calls
// of other threads going.
int g_signal_pipe[2] = {-1, -1};

extern "C" void on_worker_signal(int signo) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  (void)!::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

Result<int> install_worker_signal_handlers() {
  static std::once_flag once;
  static int error = 0;
  std::call_once(once, [] {
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      error = errno;
      return;
    }
    struct sigaction sa {};
    sa.sa_handler = on_worker_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int signo : {SIGTERM, SIGINT, SIGQUIT}) {
      if (::sigaction(signo, &sa, nullptr) != 0) {
        error = errno;
        return;
      }
    }
  });
  if (error != 0) return fail(ServerError::io_error(error));
  return g_signal_pipe[0];
}

void signal_eventfd(int fd) {
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// Waits for SIGTERM, SIGINT or SIGQUIT, or for the worker to finish (`done_fd`).
void run_worker_signals(Result<int> pipe_fd, SharedLogHandle log, SharedFlag stop, std::uint32_t worker_id,
                        int wake_fd, int done_fd) {
  if (!pipe_fd) {
    emit_log(log, LogLevel::Error, [&] {
      return worker_prefix(worker_id) + "Failed to create signal handler: " + os_error_text(pipe_fd.error().os_errno());
    });
    stop->store(true);
    signal_eventfd(wake_fd);
    return;
  }
  pollfd fds[2] = {{*pipe_fd, POLLIN, 0}, {done_fd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    unsigned char signo = 0;
    if (::read(*pipe_fd, &signo, 1) != 1) continue;  // another worker's thread took it
    if (signo == SIGQUIT) {
      emit_log(log, LogLevel::Info, [&] { return worker_prefix(worker_id) + "Received quit signal"; });
    } else {
      emit_log(log, LogLevel::Info, [&] {
        return worker_prefix(worker_id) + "Received shutdown signal (" + std::to_string(signo) + ")";
      });
    }
    stop->store(true);
    signal_eventfd(wake_fd);
    return;
  }
}

// --- handler threads ---------------------------------------------------------------------------

using detail::ConnectionPark;

struct HandlerState {
  std::shared_ptr<Queue> queue;
  std::shared_ptr<ConnectionPark> park;
  std::shared_ptr<const SyncServing> serving;
  SharedCounter active;
  std::shared_ptr<std::atomic<int>> busy;  // handler threads inside a turn
  std::uint32_t worker_id;
  std::size_t index;
};

void prepare_socket(int fd, std::uint64_t timeout_secs) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (timeout_secs > 0) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout_secs);
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void log_connection_error(const HandlerState& state, const ServerError& e) {
  if (e.reported()) return;  // where it arose, with its traceback
  if (is_recoverable(e)) {
    emit_log(state.serving->log, LogLevel::Warn,
             [&] { return worker_prefix(state.worker_id) + "Recoverable error: " + e.to_string(); });
  } else {
    emit_log(state.serving->log, LogLevel::Error,
             [&] { return worker_prefix(state.worker_id) + "Error handling connection: " + e.to_string(); });
  }
}

// Serves one turn of a connection; one that waits for its client is parked for its next turn.
void take_turn(const HandlerState& state, ConnectionPark::EntryPtr entry) {
  state.busy->fetch_add(1, std::memory_order_relaxed);
  Result<SyncConnection::Turn> turn = entry->connection->serve();
  const bool others_busy = state.busy->fetch_sub(1, std::memory_order_relaxed) > 1;
  if (turn && *turn == SyncConnection::Turn::Waiting) {
    if (state.park->park(entry)) {
      // A thread that has just let the interpreter go and takes the next request at once wins it
      // back before a woken thread can: with more threads than CPUs, the others would wait whole
      // switch intervals, again and again. Letting them run first keeps the order fair.
      if (others_busy) std::this_thread::yield();
      return;
    }
    entry->connection->close();  // cannot be watched: it ends here
  }
  if (!turn) log_connection_error(state, turn.error());
  state.active->fetch_sub(1);
}

void serve_new(const HandlerState& state, Accepted& conn, std::uint64_t timeout) {
  prepare_socket(conn.socket.get(), timeout);
  take_turn(state, std::make_unique<ConnectionPark::Entry>(
                       std::make_unique<SyncConnection>(state.serving, std::move(conn.socket), conn.peer)));
}

void run_sync_handler(HandlerState state) {
  set_current_thread_name("mervane-sync-" + std::to_string(state.worker_id) + "-" + std::to_string(state.index));
  const std::uint64_t timeout = state.serving->config->worker_timeout;
  // A handler serves until the accept loop has closed the queue, it is empty and no connection is
  // parked: the accept loop alone decides when the worker stops, so every connection it accepted
  // is served. After the stop each request is answered with "connection: close", and a parked
  // connection is kept until its client speaks or its wait expires, as if a thread held it.
  for (;;) {
    bool closed = false;
    if (std::optional<Accepted> conn = state.queue->try_receive(closed)) {
      serve_new(state, *conn, timeout);
      continue;
    }
    if (closed) {
      state.park->drain();
      if (state.park->size() == 0) break;
    }
    std::optional<ConnectionPark::Event> event;
    {
      Queue::Waiting waiting(*state.queue);  // a rendezvous send may hand this thread a connection
      event = state.park->wait(300ms);
    }
    if (!event) continue;
    switch (event->why) {
      case ConnectionPark::Event::Why::Ready:
        take_turn(state, std::move(event->entry));
        break;
      case ConnectionPark::Event::Why::Expired:
        log_connection_error(state, event->entry->connection->expire());
        state.active->fetch_sub(1);
        break;
      case ConnectionPark::Event::Why::Evicted:
        // Its place went to a new client; a kept-alive connection may close between requests.
        event->entry->connection->close();
        state.active->fetch_sub(1);
        break;
      case ConnectionPark::Event::Why::Queue: {
        std::optional<Accepted> conn = state.queue->try_receive(closed);
        state.park->watch_queue();
        if (conn) serve_new(state, *conn, timeout);
        break;
      }
    }
  }
  state.queue->receiver_gone();
}

// --- listener ----------------------------------------------------------------------------------

PeerAddress local_address(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return PeerAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
}

}  // namespace

Result<PeerAddress> parse_bind_address(std::string_view text) {
  auto address = parse_listen_address(text);
  if (!address) return fail(address.error());
  return PeerAddress::from_sockaddr(address->get());
}

Result<void> run_sync_worker(SyncWorkerStart start) {
  const ServerConfig& cfg = *start.config;
  const std::uint32_t id = start.worker_id;
  const std::string prefix = worker_prefix(id);
  const std::string addr_text = cfg.host + ":" + std::to_string(cfg.port);
  emit_log(start.log, LogLevel::Info, [&] {
    return prefix + "Starting on " + addr_text + " (PID: " + std::to_string(::getpid()) +
           ", max_requests=" + (start.request_limit ? std::to_string(*start.request_limit) : "none") + ")";
  });

  // Wakes the accept wait (stop signal, request limit) and ends the signal thread (worker done).
  // Shared with the request quota, which handler threads may still hold after a fatal error.
  auto wake = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const int wake_fd = wake->get();
  UniqueFd done_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake_fd < 0 || done_fd.get() < 0) return fail(ServerError::io_error(errno));
  auto quota = std::make_shared<RequestQuota>(start.request_limit, [wake] { signal_eventfd(wake->get()); });
  start.handler.quota = quota;
  // Installed before anything else runs, so a stop signal is never met by the default action.
  std::thread signal_thread(run_worker_signals, install_worker_signal_handlers(), start.log, start.stop, id,
                            wake_fd, done_fd.get());
  struct SignalThreadStop {
    std::thread& thread;
    int done;
    ~SignalThreadStop() {
      signal_eventfd(done);
      if (thread.joinable()) thread.join();
    }
  } signal_thread_stop{signal_thread, done_fd.get()};

  Result<UniqueFd> listener = start.listener ? Result<UniqueFd>(std::move(start.listener))
                                             : bind_listen_socket(cfg.host, cfg.port, cfg.backlog);
  if (!listener) return fail(listener.error());
  emit_log(start.log, LogLevel::Debug,
           [&] { return prefix + "Listening on " + addr_text + " (SO_REUSEPORT enabled)"; });
  if (start.on_listening) start.on_listening(local_address(listener->get()));

  const std::size_t thread_count = static_cast<std::size_t>(cfg.sync_handler_threads);
  // Readable while new connections are queued: the handler threads wait for those and for input
  // on parked connections in one epoll wait. Shared with them: they may outlive this frame.
  auto queue_ready = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (queue_ready->get() < 0) return fail(ServerError::io_error(errno));
  auto queue = std::shared_ptr<Queue>(
      new Queue(static_cast<std::size_t>(cfg.sync_conn_queue_capacity), thread_count, queue_ready->get()),
      [queue_ready](Queue* q) { delete q; });
  auto park = std::make_shared<ConnectionPark>(queue_ready->get());
  auto busy = std::make_shared<std::atomic<int>>(0);
  if (park->error() != 0) return fail(ServerError::io_error(park->error()));
  auto serving = std::make_shared<const SyncServing>(
      SyncServing{start.buffers, start.handler, start.log, start.config, start.requests});
  std::vector<std::thread> handlers;
  handlers.reserve(thread_count);
  // Shared with the threads: on a fatal error they are detached and may outlive this frame.
  struct Panics {
    std::mutex mutex;
    std::vector<std::string> messages;
  };
  auto panics = std::make_shared<Panics>();
  panics->messages.resize(thread_count);
  for (std::size_t i = 0; i < thread_count; ++i) {
    HandlerState state{queue, park, serving, start.active, busy, id, i};
    try {
      handlers.emplace_back([state = std::move(state), panics, i]() mutable {
        auto queue = state.queue;
        try {
          run_sync_handler(std::move(state));
        } catch (const std::exception& e) {
          queue->receiver_gone();
          std::lock_guard lock(panics->mutex);
          panics->messages[i] = e.what()[0] ? e.what() : "unknown";
        } catch (...) {
          queue->receiver_gone();
          std::lock_guard lock(panics->mutex);
          panics->messages[i] = "unknown";
        }
      });
    } catch (const std::system_error& e) {
      // Threads already started end once they see the queue closed.
      for (std::size_t j = i; j < thread_count; ++j) queue->receiver_gone();
      queue->close_sender();
      for (auto& t : handlers) t.join();
      return fail(ServerError::runtime_error("Failed to spawn sync handler thread " + std::to_string(i) + ": " +
                                             os_error_text(e.code().value())));
    }
  }

  std::thread stats_thread;
  if (cfg.metrics_workers_enabled) {
    SharedCounter active = start.active;
    stats_thread = std::thread(run_worker_stats_reporter, start.stop,
                               [active] { return active->load(std::memory_order_relaxed); }, start.requests,
                               start.log);
    stats_thread.detach();
  }
  emit_log(start.log, LogLevel::Info, [&] {
    return prefix + "Sync handler pool ready (threads=" + std::to_string(cfg.sync_handler_threads) +
           ", queue_capacity=" + std::to_string(cfg.sync_conn_queue_capacity) + ")";
  });

  // --- accept loop ---
  const std::uint64_t max_conns = cfg.max_connections == 0 ? 1 : cfg.max_connections;
  detail::ConnectionRefuser refuser(detail::ConnectionRefuser::overload_answer(max_conns), cfg.ssl_enabled,
                                    detail::ConnectionRefuser::lingering_budget(max_conns));
  unsigned consecutive_errors = 0;
  Result<void> outcome;
  pollfd fds[2] = {{listener->get(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
  notify_master(WorkerNotice::Kind::Ready);
  bool retiring = false;
  for (;;) {
    if (start.stop->load()) {
      quota->stop();  // the requests still served answer with "connection: close"
      break;
    }
    if (!retiring && start.request_limit && start.requests->load() >= *start.request_limit) {
      // With a master, accept on (each connection closed after its response) until it stops
      // this worker once the successor accepts; without one, stop now.
      retiring = notify_master(WorkerNotice::Kind::Retiring);
      emit_log(start.log, LogLevel::Info, [&] {
        return prefix + (retiring ? "Max requests reached, retiring once the successor accepts"
                                  : "Max requests reached, stopping accept loop");
      });
      if (!retiring) {
        start.stop->store(true);
        break;
      }
    }
    // Wait for a connection or a stop signal, so an idle worker stops promptly.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
    } else if (fds[1].revents != 0) {
      std::uint64_t wakes = 0;
      (void)!::read(wake_fd, &wakes, sizeof wakes);
      continue;  // the stop flag and the limit are looked at above
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd;
    do {
      fd = ::accept4(listener->get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0 && ss.ss_family != AF_INET && ss.ss_family != AF_INET6) {
      ::close(fd);
      fd = -1;
      err = EINVAL;
    }
    if (fd < 0) {
      if (err == EAGAIN || err == EWOULDBLOCK) continue;  // another worker took it
      ++consecutive_errors;
      if (start.stop->load()) break;
      emit_log(start.log, LogLevel::Error, [&] {
        return prefix + "Accept error (#" + std::to_string(consecutive_errors) + "/" +
               std::to_string(kMaxConsecutiveAcceptErrors) + "): " + os_error_text(err);
      });
      if (consecutive_errors >= kMaxConsecutiveAcceptErrors) {
        outcome = fail(ServerError::runtime_error("Too many consecutive accept errors: " + os_error_text(err)));
        break;
      }
      std::this_thread::sleep_for(consecutive_errors * 100ms);
      continue;
    }
    consecutive_errors = 0;
    Accepted conn{UniqueFd(fd), PeerAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss))};
    // Full: the connection idle the longest between two requests makes room (its place counts
    // until a handler has closed it), else the new one is answered 503.
    if (start.active->fetch_add(1) + 1 > max_conns && !park->evict_idle()) {
      start.active->fetch_sub(1);
      emit_log(start.log, LogLevel::Debug, [&] { return prefix + "Connection refused (max_connections reached)"; });
      refuser.refuse(std::move(conn.socket));
      continue;
    }
    switch (queue->send(conn, 300us)) {
      case Queue::SendResult::Sent:
        continue;
      case Queue::SendResult::Full:
        start.active->fetch_sub(1);
        emit_log(start.log, LogLevel::Debug,
                 [&] { return prefix + "Connection queue full, dropping " + conn.peer.to_string(); });
        refuser.refuse(std::move(conn.socket));
        continue;
      case Queue::SendResult::Disconnected:
        start.active->fetch_sub(1);
        conn.socket.reset();
        if (start.stop->load() || (start.request_limit && start.requests->load() >= *start.request_limit)) continue;
        outcome = fail(ServerError::runtime_error("Sync handler queue disconnected unexpectedly"));
        break;
    }
    break;
  }

  // Accepting is over: let go of the socket now rather than after the last connection, so the
  // kernel stops queueing connections here (a successor holds the master's socket already).
  listener->reset();
  queue->close_sender();
  if (!outcome) {
    // Fatal: handlers finish on their own while the process winds down.
    for (auto& t : handlers) t.detach();
    return outcome;
  }
  for (std::size_t i = 0; i < handlers.size(); ++i) {
    handlers[i].join();
    std::string panic;
    {
      std::lock_guard lock(panics->mutex);
      panic = panics->messages[i];
    }
    if (!panic.empty()) {
      emit_log(start.log, LogLevel::Error, [&] { return prefix + "Handler thread panic: " + panic; });
    }
  }
  emit_log(start.log, LogLevel::Info,
           [&] { return prefix + "Stopped (PID: " + std::to_string(::getpid()) + ")"; });
  return {};
}

}  // namespace mervane
