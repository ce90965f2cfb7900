#include "core/server/sync_worker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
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

#include "core/http/engine/detail/blocking_io.hpp"
#include "core/http/engine/recoverable.hpp"
#include "core/http/engine/sync_connection.hpp"
#include "core/runtime/listen_socket.hpp"
#include "core/runtime/master_link.hpp"
#include "core/runtime/stop_deadline.hpp"
#include "core/runtime/thread_name.hpp"
#include "core/runtime/unique_fd.hpp"
#include "core/server/detail/connection_park.hpp"
#include "core/server/detail/connection_queue.hpp"
#include "core/server/detail/connection_refuser.hpp"
#include "core/server/detail/shared_listener.hpp"
#include "core/server/detail/wind_down_mode.hpp"
#include "core/server/worker_signals.hpp"

namespace mervane {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kMaxConsecutiveAcceptErrors = 10;
// How long the accept loop leaves a waiting client to the handler threads, all busy when it came,
// before it takes the client itself: short next to a client's patience, long next to a turn, so
// that it steps in only when the threads are held (a slow application) and wakes at most once
// per period while they keep up.
constexpr std::chrono::milliseconds kHandlerGrace{1};
// How often an idle accept loop looks for clients that wait on the socket unseen. A new client
// wakes one exclusive waiter only; when that waiter was a worker that then let go of the socket
// without taking the client (a replaced worker leaves its queued clients to its successor), no
// one here is woken for it until the next client comes.
constexpr std::chrono::milliseconds kUnseenClientLook{100};

std::string worker_prefix(std::uint32_t id) { return "[Worker " + std::to_string(id) + "] "; }

void signal_eventfd(int fd) {
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// How the worker winds down (see WindDownMode), decided by its signals (see worker_signals.hpp)
// and its request limit; shared by the signal watch, the accept loop, the handler threads and the
// worker's own thread.
struct WindDown {
  WindDown(SharedFlag s, std::shared_ptr<UniqueFd> w, std::shared_ptr<RequestQuota> q, std::uint64_t timeout,
           SharedLogHandle l, std::string p)
      : stop_flag(std::move(s)), wake(std::move(w)), quota(std::move(q)), worker_timeout(timeout), log(std::move(l)),
        prefix(std::move(p)) {}

  // The whole server's stop: accepting ends, the connections with nothing in flight end now and
  // the others by the deadline. From a replacement too, keeping its deadline.
  void stop() {
    StopDeadline::begin(worker_timeout, log, prefix);
    quota->stop();
    if (!mode.stop()) return;
    stop_flag->store(true);
    signal_eventfd(stopped.get());
    signal_eventfd(wake->get());
  }
  // Replaced while the server runs on: accepting ends and the kept-alive connections are each
  // closed after their next response, or at their keep-alive time-out.
  void replace(bool successor) {
    if (mode.accepting_over()) return;
    StopDeadline::begin(worker_timeout, log, prefix);
    quota->stop();
    mode.replace(successor);
    signal_eventfd(wake->get());
  }
  bool stopping() const noexcept { return mode.stopping(); }
  bool accepting_over() const noexcept { return mode.accepting_over(); }

  detail::WindDownMode mode;
  SharedFlag stop_flag;  // set at the stop (the stats thread ends on it)
  // Readable once the worker stops (never read): TLS handshakes under way end at once.
  UniqueFd stopped{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::shared_ptr<UniqueFd> wake;  // wakes the accept loop, then the worker's own thread
  std::shared_ptr<RequestQuota> quota;
  const std::uint64_t worker_timeout;
  SharedLogHandle log;
  const std::string prefix;
};

// --- handler threads ---------------------------------------------------------------------------

using detail::ConnectionPark;
using detail::SharedListener;
using Accepted = SharedListener::Accepted;
using Queue = detail::ConnectionQueue<Accepted>;

// What the handler threads and the accept loop share. After a fatal error the handler threads are
// detached and may outlive the accept loop, so they hold it too.
struct SyncShared {
  SyncShared(const ServerConfig& cfg, UniqueFd ready, std::shared_ptr<SharedListener> l, bool preset,
             std::shared_ptr<const SyncServing> s, SharedCounter a, std::shared_ptr<WindDown> wd, std::uint32_t id)
      : queue_ready(std::move(ready)),
        queue(static_cast<std::size_t>(cfg.sync_conn_queue_capacity),
              static_cast<std::size_t>(cfg.sync_handler_threads), queue_ready.get()),
        park(queue_ready.get()),
        listener(std::move(l)),
        sockets_preset(preset),
        max_connections(cfg.max_connections == 0 ? 1 : cfg.max_connections),
        refuser(detail::ConnectionRefuser::overload_answer(max_connections), cfg.ssl_enabled,
                detail::ConnectionRefuser::lingering_budget(max_connections)),
        serving(std::move(s)),
        active(std::move(a)),
        wind(std::move(wd)),
        worker_id(id) {}

  // Readable while new connections are queued: the handler threads wait for those, for input on
  // parked connections and for new clients in one epoll wait (the park's).
  UniqueFd queue_ready;
  Queue queue;
  ConnectionPark park;
  std::shared_ptr<SharedListener> listener;
  const bool sockets_preset;  // accepted sockets inherit their options from the listener
  const std::uint64_t max_connections;  // 0 counts as 1
  detail::ConnectionRefuser refuser;
  std::shared_ptr<const SyncServing> serving;
  SharedCounter active;
  std::shared_ptr<WindDown> wind;
  std::atomic<int> busy{0};  // handler threads inside a turn
  std::atomic<std::size_t> handlers_left{0};  // handler threads not yet ended
  const std::uint32_t worker_id;
};

struct HandlerState {
  std::shared_ptr<SyncShared> shared;
  std::size_t index;
};

// A connection's socket options, where the listener could not give them: its time-outs (both
// `worker_timeout`, when not 0) and TCP_NODELAY.
void set_connection_options(int fd, std::uint64_t timeout_secs) {
  if (timeout_secs != 0) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout_secs);
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void log_connection_error(const SyncShared& w, const ServerError& e) {
  if (e.reported()) return;  // where it arose, with its traceback
  if (is_recoverable(e)) {
    emit_log(w.serving->log, LogLevel::Warn,
             [&] { return worker_prefix(w.worker_id) + "Recoverable error: " + e.to_string(); });
  } else {
    emit_log(w.serving->log, LogLevel::Error,
             [&] { return worker_prefix(w.worker_id) + "Error handling connection: " + e.to_string(); });
  }
}

// Counts a new connection among the active ones. A full worker makes room by closing the
// connection idle the longest between two requests (its place counts until a handler has closed
// it), or else answers the new one 503 and lets it go: false.
bool admit(SyncShared& w, Accepted& conn) {
  if (w.active->fetch_add(1) + 1 <= w.max_connections || w.park.evict_idle()) return true;
  w.active->fetch_sub(1);
  emit_log(w.serving->log, LogLevel::Debug,
           [&] { return worker_prefix(w.worker_id) + "Connection refused (max_connections reached)"; });
  w.refuser.refuse(std::move(conn.socket));
  return false;
}

// Serves one turn of a connection; one that waits for its client is parked for its next turn.
void take_turn(SyncShared& w, ConnectionPark::EntryPtr entry) {
  w.busy.fetch_add(1, std::memory_order_relaxed);
  Result<SyncConnection::Turn> turn = entry->connection->serve();
  const bool others_busy = w.busy.fetch_sub(1, std::memory_order_relaxed) > 1;
  if (turn && *turn == SyncConnection::Turn::Waiting) {
    if (w.park.park(entry)) {
      // A thread that has just let the interpreter go and takes the next request at once wins it
      // back before a woken thread can: with more threads than CPUs, the others would wait whole
      // switch intervals, again and again. Letting them run first keeps the order fair.
      if (others_busy) std::this_thread::yield();
      return;
    }
    entry->connection->close();  // cannot be watched: it ends here
  }
  if (!turn) log_connection_error(w, turn.error());
  w.active->fetch_sub(1);
}

void serve_new(SyncShared& w, Accepted& conn, std::uint64_t timeout) {
  // Accepted without SOCK_NONBLOCK: the socket is blocking already.
  if (!w.sockets_preset) set_connection_options(conn.socket.get(), timeout);
  take_turn(w, std::make_unique<ConnectionPark::Entry>(
                   std::make_unique<SyncConnection>(w.serving, std::move(conn.socket), conn.peer)));
}

// A client waits on the listening socket: this thread accepts it and serves its first turn, so a
// new connection passes through no other thread.
void accept_and_serve(SyncShared& w, std::uint64_t timeout) {
  Accepted conn;
  int error = 0;
  switch (w.listener->accept(conn, error)) {
    case SharedListener::Outcome::Accepted:
      if (admit(w, conn)) serve_new(w, conn, timeout);
      return;
    case SharedListener::Outcome::Failed:
      // The accept loop counts the failure, backs off and accepts itself until an accept works
      // again; a failure that lasts (out of descriptors) would otherwise wake these threads
      // without end.
      w.park.unwatch_listener();
      w.listener->report_failure(error);
      return;
    case SharedListener::Outcome::None:
    case SharedListener::Outcome::Closed:
      return;
  }
}

void run_sync_handler(HandlerState state) {
  SyncShared& w = *state.shared;
  set_current_thread_name("mervane-sync-" + std::to_string(w.worker_id) + "-" + std::to_string(state.index));
  const std::uint64_t timeout = w.serving->config->worker_timeout;
  // A handler serves until the accept loop has closed the queue, it is empty and no connection is
  // parked: the accept loop alone decides when accepting ends, so every connection it accepted
  // is served. After a stop each request is answered with "connection: close" (unless the next
  // has come already), and a parked connection with nothing of a request to answer is closed
  // (see ConnectionPark::drain). After a replacement the parked connections wait on for their
  // next request (see ConnectionPark::close_intake), until the worker's deadline stops it.
  for (;;) {
    bool closed = false;
    if (std::optional<Accepted> conn = w.queue.try_receive(closed)) {
      serve_new(w, *conn, timeout);
      continue;
    }
    if (closed) {
      if (w.wind->stopping()) w.park.drain();
      else w.park.close_intake();
      if (w.park.size() == 0) {
        w.park.wake_one_at_end();
        break;
      }
    }
    std::optional<ConnectionPark::Event> event;
    {
      Queue::Waiting waiting(w.queue);  // a rendezvous send may hand this thread a connection
      event = w.park.wait(300ms);
    }
    if (!event) continue;
    switch (event->why) {
      case ConnectionPark::Event::Why::Ready:
        take_turn(w, std::move(event->entry));
        break;
      case ConnectionPark::Event::Why::Expired:
        log_connection_error(w, event->entry->connection->expire());
        w.active->fetch_sub(1);
        break;
      case ConnectionPark::Event::Why::Evicted:
        // Its place went to a new client, or the worker stops; a kept-alive connection may close
        // between requests. But a request that came as it was chosen was sent before its client
        // could know: it is answered first, and the connection closed after it.
        if (engine::bytes_waiting(event->entry->connection->fd())) {
          take_turn(w, std::move(event->entry));
          break;
        }
        event->entry->connection->close();
        w.active->fetch_sub(1);
        break;
      case ConnectionPark::Event::Why::Queue: {
        std::optional<Accepted> conn = w.queue.try_receive(closed);
        w.park.watch_queue();
        if (conn) serve_new(w, *conn, timeout);
        break;
      }
      case ConnectionPark::Event::Why::Listener:
        accept_and_serve(w, timeout);
        break;
    }
  }
  w.queue.receiver_gone();
}

// --- accept loop -------------------------------------------------------------------------------

// The handler threads accept new clients themselves (see accept_and_serve). The accept loop
// watches the stop signal and the request limit, and accepts only where they cannot: its own wait
// on the socket is woken only when no handler thread waits (see ConnectionPark::watch_listener),
// and it leaves them kHandlerGrace to get round to the client before it takes the waiting clients
// into the queue (or answers them 503 once the queue is full). After a failed accept it counts
// the failures, backs off and accepts itself until an accept works again.
class AcceptLoop {
 public:
  AcceptLoop(const SyncWorkerStart& start, SyncShared& shared, WindDown& wind, int wake_fd, const std::string& prefix)
      : start_(start), w_(shared), wind_(wind), wake_fd_(wake_fd), prefix_(prefix),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

  // Runs until the worker stops (nothing) or must end (the error).
  Result<void> run() {
    if (!epoll_) return fail(ServerError::io_error(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = kWakeTag;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_fd_, &ev) != 0) return fail(ServerError::io_error(errno));
    handlers_can_accept_ = give_listener_to_handlers();
    handlers_accept_ = handlers_can_accept_;
    notify_master(WorkerNotice::Kind::Ready);
    bool retiring = false;
    for (;;) {
      if (wind_.accepting_over()) return {};
      if (!retiring && limit_reached()) {
        // With a master, accept on (each connection closed after its response) until it replaces
        // this worker once the successor accepts; without one, stop now.
        retiring = notify_master(WorkerNotice::Kind::Retiring);
        emit_log(start_.log, LogLevel::Info, [&] {
          return prefix_ + (retiring ? "Max requests reached, retiring once the successor accepts"
                                     : "Max requests reached, stopping accept loop");
        });
        if (!retiring) {
          wind_.stop();
          return {};
        }
      }
      if (const int err = w_.listener->take_failure(); err != 0 && !accept_failed(err)) {
        if (!outcome_) return outcome_;
        continue;  // stopping: see above
      }
      // Wait for a client no handler thread takes, or for a stop signal (so an idle worker stops
      // promptly).
      epoll_event events[2];
      const int n = ::epoll_wait(epoll_.get(), events, 2, static_cast<int>(kUnseenClientLook.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        if (clients_unseen()) take_waiting_clients();
        if (!outcome_) return outcome_;
        continue;
      }
      bool woken = false;
      for (int i = 0; i < n; ++i) woken |= events[i].data.u32 == kWakeTag;
      if (woken) {
        std::uint64_t wakes = 0;
        (void)!::read(wake_fd_, &wakes, sizeof wakes);
        continue;  // the wind-down, the limit and failures are looked at above
      }
      if (handlers_accept_) {
        const std::uint64_t seen = w_.listener->accepted();
        pollfd wake{wake_fd_, POLLIN, 0};
        if (::poll(&wake, 1, static_cast<int>(kHandlerGrace.count())) != 0) continue;
        if (w_.listener->accepted() != seen) continue;  // they keep up
      }
      take_waiting_clients();
      if (!outcome_) return outcome_;
    }
  }

  // Accepting is over: lets go of the socket now rather than after the last connection, so the
  // kernel stops queueing connections here (a successor holds the master's socket already). A new
  // client wakes one waiter only, which may have been one of this worker's: unless a successor
  // accepts on the socket, the clients already waiting are taken and served here (answered with
  // "connection: close"), once nothing here waits on the socket, so that every later one wakes
  // whoever holds it next.
  void finish(bool take_queued) {
    w_.park.unwatch_listener();
    epoll_.reset();
    for (bool more = take_queued; more;) {
      Accepted conn;
      int err = 0;
      more = w_.listener->accept(conn, err) == SharedListener::Outcome::Accepted && dispatch(conn);
    }
    w_.listener->close();
  }

 private:
  static constexpr std::uint32_t kWakeTag = 0;
  static constexpr std::uint32_t kListenerTag = 1;

  bool limit_reached() const {
    return start_.request_limit && start_.requests->load() >= *start_.request_limit;
  }

  // Clients wait on the socket and nobody here has accepted one since the last look (see
  // kUnseenClientLook).
  bool clients_unseen() {
    const std::uint64_t accepted = w_.listener->accepted();
    const bool idle = accepted == accepted_at_look_;
    accepted_at_look_ = accepted;
    return idle && engine::readable_now(w_.listener->fd());
  }

  // The handler threads' wait on the socket first, this loop's after it: the order in which the
  // socket wakes exclusive waiters. False where the threads cannot wait on the socket: this loop
  // then accepts every client.
  bool give_listener_to_handlers() {
    const int fd = w_.listener->fd();
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    const bool given = w_.park.watch_listener(fd);
    epoll_event ev{};
    ev.events = given ? EPOLLIN | EPOLLEXCLUSIVE : EPOLLIN;
    ev.data.u32 = kListenerTag;
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
    return given;
  }

  // Accepts until no client waits, queueing each for the handler threads.
  void take_waiting_clients() {
    while (!wind_.accepting_over()) {
      Accepted conn;
      int err = 0;
      const SharedListener::Outcome got = w_.listener->accept(conn, err);
      if (got == SharedListener::Outcome::Failed) {
        (void)accept_failed(err);
        return;
      }
      if (got != SharedListener::Outcome::Accepted) return;
      consecutive_errors_ = 0;
      if (handlers_can_accept_ && !handlers_accept_) handlers_accept_ = give_listener_to_handlers();
      if (!dispatch(conn)) return;
    }
  }

  // Counts a failed accept and backs off; false once the worker must end (outcome_ set) or stops.
  bool accept_failed(int err) {
    if (handlers_accept_) {
      w_.park.unwatch_listener();
      handlers_accept_ = false;
    }
    ++consecutive_errors_;
    if (wind_.accepting_over()) return false;
    emit_log(start_.log, LogLevel::Error, [&] {
      return prefix_ + "Accept error (#" + std::to_string(consecutive_errors_) + "/" +
             std::to_string(kMaxConsecutiveAcceptErrors) + "): " + os_error_text(err);
    });
    if (consecutive_errors_ >= kMaxConsecutiveAcceptErrors) {
      outcome_ = fail(ServerError::runtime_error("Too many consecutive accept errors: " + os_error_text(err)));
      return false;
    }
    std::this_thread::sleep_for(consecutive_errors_ * 100ms);
    return true;
  }

  // Queues a connection accepted here for the handler threads; false once the worker must end
  // (outcome_ set).
  bool dispatch(Accepted& conn) {
    if (!admit(w_, conn)) return true;
    switch (w_.queue.send(conn, 300us)) {
      case Queue::SendResult::Sent:
        return true;
      case Queue::SendResult::Full:
        w_.active->fetch_sub(1);
        emit_log(start_.log, LogLevel::Debug,
                 [&] { return prefix_ + "Connection queue full, dropping " + conn.peer.to_string(); });
        w_.refuser.refuse(std::move(conn.socket));
        return true;
      case Queue::SendResult::Disconnected:
        w_.active->fetch_sub(1);
        conn.socket.reset();
        if (wind_.accepting_over() || limit_reached()) return true;  // the next checks end the loop
        outcome_ = fail(ServerError::runtime_error("Sync handler queue disconnected unexpectedly"));
        return false;
    }
    return true;
  }

  const SyncWorkerStart& start_;
  SyncShared& w_;
  WindDown& wind_;
  const int wake_fd_;
  const std::string& prefix_;
  UniqueFd epoll_;
  bool handlers_can_accept_ = false;
  bool handlers_accept_ = false;  // the handler threads watch the socket now
  unsigned consecutive_errors_ = 0;
  std::uint64_t accepted_at_look_ = 0;
  Result<void> outcome_;
};

// A replaced worker: the handler threads serve its kept-alive connections on, each until its next
// response or its keep-alive time-out, and end once none is left. The deadline, or a stop signal
// meanwhile, makes it a stop: the connections still idle then close at once.
void finish_replacement(SyncShared& w, WindDown& wind, int wake_fd) {
  const auto deadline = *StopDeadline::get();
  while (w.handlers_left.load() > 0) {
    if (wind.stopping()) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      wind.stop();
      break;
    }
    pollfd p{wake_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30))) > 0) {
      std::uint64_t wakes = 0;
      (void)!::read(wake_fd, &wakes, sizeof wakes);
    }
  }
  w.park.drain();
}

// --- listener ----------------------------------------------------------------------------------

PeerAddress local_address(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return PeerAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
}

// The socket the master handed over, or one bound here. `sockets_preset`: the connections inherit
// their time-outs and TCP_NODELAY from it, which spares three system calls per connection; a
// socket of our own gets them before it listens, so that no connection is queued without them (a
// master does the same for the socket it hands down).
Result<UniqueFd> open_listener(SyncWorkerStart& start, const std::string& prefix, bool& sockets_preset) {
  const ServerConfig& cfg = *start.config;
  const bool own_listener = !start.listener;
  Result<UniqueFd> listener = own_listener ? bind_tcp_socket(cfg.host, cfg.port)
                                           : Result<UniqueFd>(std::move(start.listener));
  if (!listener) return fail(listener.error());
  sockets_preset = prepare_listener_for_requests(listener->get(), cfg.worker_timeout);
  if (own_listener) {
    if (auto r = start_listening(listener->get(), cfg.backlog); !r) return fail(r.error());
  }
  emit_log(start.log, LogLevel::Debug, [&] {
    return prefix + "Listening on " + cfg.host + ":" + std::to_string(cfg.port) + " (SO_REUSEPORT enabled)";
  });
  if (start.on_listening) start.on_listening(local_address(listener->get()));
  return listener;
}

// --- the worker's own thread -------------------------------------------------------------------

// Hands the worker's signals to its wind-down; a watch that cannot start counts as a stop.
std::unique_ptr<WorkerSignalWatch> watch_signals(const SyncWorkerStart& start, const std::string& prefix,
                                                 const std::shared_ptr<WindDown>& wind) {
  auto watch = WorkerSignalWatch::start(start.master, start.log, prefix, [wind](const WorkerSignalDecision& d) {
    switch (d.action) {
      case WorkerSignalDecision::Action::Stop: wind->stop(); break;
      case WorkerSignalDecision::Action::Replace: wind->replace(d.successor); break;
      case WorkerSignalDecision::Action::Hurry: StopDeadline::hurry(); break;
      case WorkerSignalDecision::Action::Ignore: break;
    }
  });
  if (watch) return std::move(*watch);
  emit_log(start.log, LogLevel::Error,
           [&] { return prefix + "Failed to create signal handler: " + watch.error().to_string(); });
  wind->stop();  // as if signalled
  return nullptr;
}

// The handler threads, and what each one that ended by an exception left to say (logged once it
// is joined).
class HandlerThreads {
 public:
  // Starts `count` threads serving `shared`. Errors: RuntimeError "Failed to spawn sync handler
  // thread {}: {}", once the threads already started have ended.
  Result<void> start(const std::shared_ptr<SyncShared>& shared, std::size_t count) {
    threads_.reserve(count);
    panics_->messages.resize(count);
    shared->handlers_left.store(count);
    for (std::size_t i = 0; i < count; ++i) {
      try {
        threads_.emplace_back([state = HandlerState{shared, i}, panics = panics_]() mutable {
          auto shared = state.shared;
          const std::size_t i = state.index;
          try {
            run_sync_handler(std::move(state));
          } catch (const std::exception& e) {
            shared->queue.receiver_gone();
            panics->set(i, e.what()[0] ? e.what() : "unknown");
          } catch (...) {
            shared->queue.receiver_gone();
            panics->set(i, "unknown");
          }
          if (shared->handlers_left.fetch_sub(1) == 1) signal_eventfd(shared->wind->wake->get());
        });
      } catch (const std::system_error& e) {
        // Threads already started end once they see the queue closed.
        for (std::size_t j = i; j < count; ++j) shared->queue.receiver_gone();
        shared->listener->close();
        shared->queue.close_sender();
        for (auto& t : threads_) t.join();
        threads_.clear();
        return fail(ServerError::runtime_error("Failed to spawn sync handler thread " + std::to_string(i) + ": " +
                                               os_error_text(e.code().value())));
      }
    }
    return {};
  }

  // After a fatal error: the threads finish on their own while the process winds down.
  void detach() {
    for (auto& t : threads_) t.detach();
  }

  // Waits for every thread, logging "Handler thread panic: {}" for each that ended by an exception.
  void join(const SharedLogHandle& log, const std::string& prefix) {
    for (std::size_t i = 0; i < threads_.size(); ++i) {
      threads_[i].join();
      if (const std::string panic = panics_->get(i); !panic.empty())
        emit_log(log, LogLevel::Error, [&] { return prefix + "Handler thread panic: " + panic; });
    }
  }

 private:
  // Shared with the threads: detached, they may outlive the worker's frame.
  struct Panics {
    void set(std::size_t i, std::string text) {
      std::lock_guard lock(mutex);
      messages[i] = std::move(text);
    }
    std::string get(std::size_t i) {
      std::lock_guard lock(mutex);
      return messages[i];
    }
    std::mutex mutex;
    std::vector<std::string> messages;
  };
  std::vector<std::thread> threads_;
  std::shared_ptr<Panics> panics_ = std::make_shared<Panics>();
};

// Once accepting is over: lets go of the socket, then waits for the connections to finish (a
// replaced worker's kept-alive ones, see finish_replacement) and for the handler threads to end.
// After a fatal error (`outcome`) the handler threads are left to finish while the process winds
// down.
Result<void> wind_up(Result<void> outcome, AcceptLoop& accepting, SyncShared& shared, WindDown& wind,
                     HandlerThreads& handlers, const SyncWorkerStart& start, const std::string& prefix) {
  // Stopped (by a signal, or by the request limit with no master to hand over to), or replaced.
  const bool replaced = outcome && wind.mode.replaced();
  // A successor that accepts on the same socket takes the clients still queued there.
  accepting.finish(outcome && wind.mode.take_queued());
  shared.queue.close_sender();
  if (!outcome) {
    handlers.detach();
    return outcome;
  }
  emit_log(start.log, LogLevel::Info, [&] {
    return prefix + "No longer accepting (" + (replaced ? "replaced" : "stopping") + "), " +
           std::to_string(start.active->load()) + " connections open";
  });
  if (replaced) finish_replacement(shared, wind, wind.wake->get());
  handlers.join(start.log, prefix);
  emit_log(start.log, LogLevel::Info,
           [&] { return prefix + "Stopped (PID: " + std::to_string(::getpid()) + ")"; });
  return {};
}

}  // namespace

Result<PeerAddress> parse_bind_address(std::string_view text) {
  auto address = parse_listen_address(text);
  if (!address) return fail(address.error());
  return PeerAddress::from_sockaddr(address->get());
}

Result<void> run_sync_worker(SyncWorkerStart start) {
  const ServerConfig& cfg = *start.config;
  const std::string prefix = worker_prefix(start.worker_id);
  emit_log(start.log, LogLevel::Info, [&] {
    return prefix + "Starting on " + cfg.host + ":" + std::to_string(cfg.port) + " (PID: " +
           std::to_string(::getpid()) + ", max_requests=" +
           (start.request_limit ? std::to_string(*start.request_limit) : "none") + ")";
  });

  // Wakes the accept wait (stop signal, request limit), then this thread's wait for a replaced
  // worker's connections. Shared with the request quota, which handler threads may still hold
  // after a fatal error.
  auto wake = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!*wake) return fail(ServerError::io_error(errno));
  auto quota = std::make_shared<RequestQuota>(start.request_limit, [wake] { signal_eventfd(wake->get()); });
  start.handler.quota = quota;
  auto wind = std::make_shared<WindDown>(start.stop, wake, quota, cfg.worker_timeout, start.log, prefix);
  if (!wind->stopped) return fail(ServerError::io_error(errno));
  // Watched before anything else runs, so a stop signal is never met by the default action.
  const auto watch = watch_signals(start, prefix, wind);

  bool sockets_preset = false;
  Result<UniqueFd> listener = open_listener(start, prefix, sockets_preset);
  if (!listener) return fail(listener.error());
  UniqueFd queue_ready(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!queue_ready) return fail(ServerError::io_error(errno));
  auto shared = std::make_shared<SyncShared>(
      cfg, std::move(queue_ready), std::make_shared<SharedListener>(std::move(*listener), wake), sockets_preset,
      std::make_shared<const SyncServing>(SyncServing{start.buffers, start.handler, start.log, start.config,
                                                      start.requests, wind->stopped.get()}),
      start.active, wind, start.worker_id);
  if (shared->park.error() != 0) return fail(ServerError::io_error(shared->park.error()));
  HandlerThreads handlers;
  if (auto r = handlers.start(shared, static_cast<std::size_t>(cfg.sync_handler_threads)); !r) return r;

  if (cfg.metrics_workers_enabled) {
    SharedCounter active = start.active;
    std::thread(run_worker_stats_reporter, start.stop, [active] { return active->load(std::memory_order_relaxed); },
                start.requests, start.log)
        .detach();
  }
  emit_log(start.log, LogLevel::Info, [&] {
    return prefix + "Sync handler pool ready (threads=" + std::to_string(cfg.sync_handler_threads) +
           ", queue_capacity=" + std::to_string(cfg.sync_conn_queue_capacity) + ")";
  });

  AcceptLoop accepting(start, *shared, *wind, wake->get(), prefix);
  Result<void> outcome = accepting.run();
  return wind_up(std::move(outcome), accepting, *shared, *wind, handlers, start, prefix);
}

}  // namespace mervane
