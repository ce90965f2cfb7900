#include "core/server/async_worker.hpp"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <csignal>
#include <thread>
#include <vector>

#include "core/http/engine/connection_entry.hpp"
#include "core/logging/log_client.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/buffer_pool.hpp"
#include "core/runtime/exit_flush.hpp"
#include "core/runtime/listen_socket.hpp"
#include "core/runtime/loop_follower.hpp"
#include "core/runtime/master_link.hpp"
#include "core/runtime/memory_return.hpp"
#include "core/runtime/thread_name.hpp"
#include "core/runtime/stop_deadline.hpp"
#include "core/stop_timing.hpp"
#include "core/runtime/thread_placement.hpp"
#include "core/http/engine/idle_connections.hpp"
#include "core/server/detail/connection_refuser.hpp"
#include "core/server/detail/wind_down_mode.hpp"
#include "core/server/request_limit.hpp"
#include "core/server/worker_signals.hpp"

namespace mervane {
namespace {

using asio::ip::tcp;

constexpr std::uint64_t kMaxAcceptErrors = 10;
// How long a stopping worker waits for file reads still under way, at most: no longer than its
// stop's deadline (see StopDeadline).
constexpr std::chrono::seconds kBlockingGrace{5};

std::string pid_text() { return std::to_string(::getpid()); }

struct AsyncWorkerContext {
  std::uint32_t id;
  SharedConfig config;
  SharedLogHandle log;
  HandlerContext handler;
  std::optional<std::uint64_t> limit;
  // Set once accepting is over (stopping or replaced): the accept loop and the stats thread end.
  SharedFlag accepting_over = std::make_shared<std::atomic<bool>>(false);
  SharedCounter requests = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Open connections; a connection takes a slot without waiting or is refused.
  std::shared_ptr<std::atomic<std::uint64_t>> active = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The most connections open at once since it was last read (return_memory_of_closed_connections).
  std::shared_ptr<std::atomic<std::uint64_t>> most_active = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::string address;  // "host:port" as configured
  UniqueFd listener;    // handed over by the master; empty: bind one
  bool nodelay_preset = false;  // accepted sockets inherit TCP_NODELAY from the listener
  // Answers the connections over the limit; lingering ones are closed when it goes.
  std::unique_ptr<detail::ConnectionRefuser> refuser;
  // The stop's deadline came with connections still open: they go with the runtime, and what they
  // had in flight is cut.
  bool forced = false;

  std::string prefix() const { return "[Worker " + std::to_string(id) + "] "; }
  void log_at(LogLevel level, std::string text) const { emit_log(log, level, prefix() + text); }
};

Result<tcp::acceptor> bind_listener(asio::io_context& io, AsyncWorkerContext& w) {
  const bool own_listener = !w.listener;
  Result<UniqueFd> fd = own_listener ? bind_tcp_socket(w.config->host, w.config->port)
                                     : Result<UniqueFd>(std::move(w.listener));
  if (!fd) return fail(fd.error());
  // Before a socket of our own listens, so that every connection inherits TCP_NODELAY.
  w.nodelay_preset = prepare_listener_for_requests(fd->get(), 0);
  if (own_listener) {
    if (auto r = start_listening(fd->get(), w.config->backlog); !r) return fail(r.error());
  }
  tcp::acceptor acc(io);
  std::error_code ec;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&ss), &len);
  acc.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd->get(), ec);
  if (ec) return fail(ServerError::io_error(ec));
  fd->release();  // the acceptor owns it now
  return acc;
}

bool limit_reached(const AsyncWorkerContext& w) { return w.limit && w.requests->load() >= *w.limit; }

// The runtime: one io_context per thread, each run by its thread alone. A connection is given to
// one of them when it is accepted and lives there to its end, so its completions never cross
// threads and need no strand, and a thread's wake-ups serve only its own connections.
struct Runtime {
  Runtime(std::size_t threads, std::size_t spread) : placement(threads, spread) {
    for (std::size_t i = 0; i < threads; ++i) {
      idle.push_back(std::make_unique<engine::IdleConnections>());
      contexts.push_back(std::make_unique<asio::io_context>(1));
    }
  }
  // Each thread's idle kept-alive connections. Declared first, so destroyed last: connections
  // dropped with their context leave these lists.
  std::vector<std::unique_ptr<engine::IdleConnections>> idle;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  ThreadPlacement placement;  // used by the accept loop only
  std::size_t next_eviction = 0;  // the accept loop's

  asio::io_context& home() { return *contexts.front(); }
  asio::io_context& take_next() { return *contexts[placement.pick()]; }
  void stop() {
    for (auto& c : contexts) c->stop();
  }
  // Ends the longest idle kept-alive connection of some thread (on that thread): false when
  // none waits. The accept loop's alone.
  bool evict_idle() {
    for (std::size_t k = 0; k < idle.size(); ++k) {
      const std::size_t i = (next_eviction + k) % idle.size();
      if (!idle[i]->claim()) continue;
      next_eviction = i + 1;
      asio::post(*contexts[i], [list = idle[i].get()] { list->evict_oldest(); });
      return true;
    }
    return false;
  }
};

// Clients taken per wake of the accept loop: after one accept completes, those already waiting are
// accepted at once, without a round through the runtime's queue each (where every connection
// served on this thread would come before the next accept).
constexpr int kAcceptBatch = 32;

// Gives an accepted connection its slot and its task, or answers it 503 when the worker is full.
void start_connection(AsyncWorkerContext& w, Runtime& runtime, tcp::socket sock, const tcp::endpoint& remote,
                      const BufferPool& pool) {
  const PeerAddress peer = PeerAddress::from_sockaddr(remote.data());
  emit_log(w.log, LogLevel::Debug, [&] {
    return w.prefix() + "Accepted connection from " + peer.to_string() + " (total: " +
           std::to_string(w.requests->load() + 1) + ")";
  });
  std::error_code ec;
  if (!w.nodelay_preset) sock.set_option(tcp::no_delay(true), ec);  // failure ignored
  // Non-blocking once for all (asio would switch it for its first operation, and the HTTP/1 loop
  // again for its in-place writes).
  sock.non_blocking(true, ec);
  // Take a connection slot without waiting. None left: the longest idle kept-alive connection
  // makes room (the slot counts until it has ended; twice the limit bounds what evictions that
  // came too late could add), else the client is answered 503.
  const std::uint64_t max_conns = w.config->max_connections;
  std::uint64_t cur = w.active->load();
  bool got = false;
  while (cur < max_conns && !(got = w.active->compare_exchange_weak(cur, cur + 1))) {
  }
  if (!got && cur / 2 < max_conns && runtime.evict_idle()) {
    w.active->fetch_add(1);
    got = true;
  }
  if (!got) {
    emit_log(w.log, LogLevel::Debug, [&] { return w.prefix() + "Connection refused (max_connections reached)"; });
    w.refuser->refuse(UniqueFd(sock.release(ec)));
    return;
  }
  if (cur + 1 > w.most_active->load(std::memory_order_relaxed)) w.most_active->store(cur + 1, std::memory_order_relaxed);
  ConnectionPermit permit(w.active.get(), [active = w.active](void*) { active->fetch_sub(1); });
  auto conn_ex = sock.get_executor();
  asio::co_spawn(conn_ex,
                 serve_connection(std::move(sock), peer, w.handler, w.log, std::move(permit), pool, w.config,
                                  w.requests),
                 asio::detached);
}

// The accept loop: ends once accepting is over or at the request limit (both also cancel the
// pending accept), or on repeated accept errors.
asio::awaitable<Result<void>> accept_loop(AsyncWorkerContext& w, tcp::acceptor& acceptor, Runtime& runtime) {
  w.log_at(LogLevel::Info, "Entering accept loop, ready to receive connections");
  BufferPool pool(w.config->buffer_size);
  std::uint64_t errors = 0;
  auto ex = co_await asio::this_coro::executor;
  std::error_code ec;
  // The batch's accepts return at once when no client waits.
  acceptor.non_blocking(true, ec);
  const int batch = ec ? 1 : kAcceptBatch;
  notify_master(WorkerNotice::Kind::Ready);
  bool retiring = false;
  for (;;) {
    if (w.accepting_over->load()) break;
    // Looked at before every accept, also when the request that reached the limit came on a
    // kept-alive connection (its count cancelled the accept).
    if (!retiring && limit_reached(w)) {
      // With a master, accept on (each connection closed after its response) until it stops
      // this worker once the successor accepts; without one, stop now.
      retiring = notify_master(WorkerNotice::Kind::Retiring);
      w.log_at(LogLevel::Info, "Max requests (" + std::to_string(*w.limit) + ") reached, " +
                                   (retiring ? "retiring once the successor accepts" : "shutting down"));
      if (!retiring) break;
    }
    ec.clear();
    tcp::endpoint remote;  // filled by the accept itself: no query of the peer's address after it
    // Registered with its thread's reactor here, once; everything after runs on that thread.
    tcp::socket sock =
        co_await acceptor.async_accept(runtime.take_next(), remote, asio::redirect_error(asio::use_awaitable, ec));
    for (int taken = 1; !ec; ++taken) {
      errors = 0;
      start_connection(w, runtime, std::move(sock), remote, pool);
      if (taken == batch || w.accepting_over->load() || (!retiring && limit_reached(w))) break;
      sock = acceptor.accept(runtime.take_next(), remote, ec);
    }
    if (!ec) continue;
    if (w.accepting_over->load() || (!retiring && limit_reached(w))) continue;
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::operation_aborted) continue;
    ++errors;
    w.log_at(LogLevel::Error, "Accept error (#" + std::to_string(errors) + "/" + std::to_string(kMaxAcceptErrors) +
                                  "): " + os_error_text(ec.value()));
    if (errors >= kMaxAcceptErrors)
      co_return fail(ServerError::runtime_error("Too many consecutive accept errors: " + os_error_text(ec.value())));
    asio::steady_timer t(ex, std::chrono::milliseconds(100 * errors));
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  w.log_at(LogLevel::Info, "Exiting accept loop");
  co_return Result<void>{};
}

// Accepting is over: the clients already waiting on the socket are served (each answered with
// "connection: close"). A successor holding the socket too may take some of them first.
void take_waiting_clients(AsyncWorkerContext& w, tcp::acceptor& acceptor, Runtime& runtime) {
  BufferPool pool(w.config->buffer_size);
  std::error_code ec;
  acceptor.non_blocking(true, ec);
  if (ec) return;
  for (;;) {
    tcp::endpoint remote;
    tcp::socket sock = acceptor.accept(runtime.take_next(), remote, ec);
    if (ec) return;
    start_connection(w, runtime, std::move(sock), remote, pool);
  }
}

// Once many connections have closed, the pages they used go back to the system, on a blocking
// thread (walking the allocator's arenas takes a while on a large heap). Looked at once a second,
// against the most connections open since the last look (the accept loop keeps that count), so a
// burst that comes and goes between two looks is seen, and steady traffic never returns memory.
constexpr std::uint64_t kClosedBeforeMemoryReturn = 64;
constexpr std::chrono::seconds kMemoryReturnCheck{1};

asio::awaitable<void> return_memory_of_closed_connections(std::shared_ptr<std::atomic<std::uint64_t>> active,
                                                          std::shared_ptr<std::atomic<std::uint64_t>> most_active,
                                                          std::shared_ptr<BlockingPool> blocking) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    tick.expires_after(kMemoryReturnCheck);
    std::error_code ec;
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const std::uint64_t open = active->load();
    if (most_active->exchange(open) >= open + kClosedBeforeMemoryReturn) {
      co_await run_blocking(blocking.get(), [] {
        return_free_memory();
        return 0;
      });
    }
  }
}

// How the worker winds down (see WindDownMode), decided by its signals (see worker_signals.hpp)
// and its request limit. Touched on the home thread only: the signal watch posts there. Shared,
// so that a posted decision that runs as serving ends touches nothing gone.
struct WindDown {
  WindDown(AsyncWorkerContext& w, Runtime& r, std::shared_ptr<tcp::acceptor> l)
      : worker(w), runtime(r), listener(std::move(l)) {}

  // The whole server's stop: connections with nothing in flight end now (HTTP/2 ones after a
  // GOAWAY), the others finish by the deadline. From a replacement too, keeping its deadline.
  void stop() {
    const bool accepting = !mode.accepting_over();
    if (!mode.stop()) return;
    StopDeadline::begin(worker.config->worker_timeout, worker.log, worker.prefix());
    end_accepting();
    // Once accepting is over, the idle connections hear of it here; before, serve() tells them.
    if (!accepting) tell_connections();
  }
  // Replaced while the server runs on: accepting ends, and the kept-alive connections are each
  // closed after their next response, or at their keep-alive time-out.
  void replace(bool successor) {
    if (!mode.replace(successor)) return;
    StopDeadline::begin(worker.config->worker_timeout, worker.log, worker.prefix());
    end_accepting();
  }
  bool stopping() const noexcept { return mode.stopping(); }
  bool accepting_over() const noexcept { return mode.accepting_over(); }

  void end_accepting() {
    worker.accepting_over->store(true);
    if (worker.handler.quota) worker.handler.quota->stop();
    std::error_code ec;
    listener->cancel(ec);
  }
  // Every runtime thread's connections hear of the mode, on their own thread.
  void tell_connections() {
    const bool stopping = this->stopping();
    for (std::size_t i = 0; i < runtime.contexts.size(); ++i)
      asio::post(*runtime.contexts[i], [list = runtime.idle[i].get(), stopping] {
        if (stopping) list->stop();
        else list->replace();
      });
  }

  // `worker` and `runtime` outlive every handler of the runtime (run_async_worker joins the
  // runtime's threads before they go).
  AsyncWorkerContext& worker;
  Runtime& runtime;
  std::shared_ptr<tcp::acceptor> listener;
  detail::WindDownMode mode;
  bool hurried = false;  // a second stop signal (no master): the wait ends now
};

// Serving: the accept loop, then the open connections' end. A worker that stops (signal or
// request limit) stops accepting, and its open connections finish their requests, each closed
// after its current response, for at most worker_timeout; without a master a second signal ends
// the wait. A replaced worker lets its kept-alive connections wait for one more request.
// Connections still open when the wait ends are cut (AsyncWorkerContext::forced).
asio::awaitable<Result<void>> serve(AsyncWorkerContext& w, Runtime& runtime, std::optional<pid_t> master) {
  asio::io_context& io = runtime.home();
  w.log_at(LogLevel::Info, "Starting on " + w.address + " (PID: " + pid_text() + ", max_requests=" +
                               (w.limit ? std::to_string(*w.limit) : std::string("none")) + ")");
  const bool inherited = static_cast<bool>(w.listener);
  auto acceptor = bind_listener(io, w);
  if (!acceptor) co_return fail(acceptor.error());
  emit_log(w.log, LogLevel::Debug, [&] { return w.prefix() + "Listening on " + w.address + " (SO_REUSEPORT enabled)"; });
  w.log_at(LogLevel::Info, inherited ? "Accepting on " + w.address + " through the master's socket"
                                     : "Successfully bound to " + w.address + " with SO_REUSEPORT");

  if (w.config->metrics_workers_enabled) {
    auto active = w.active;
    std::thread([stop = w.accepting_over, active, requests = w.requests, log = w.log] {
      run_worker_stats_reporter(stop, [active] { return active->load(); }, requests, log);
    }).detach();
  }

  auto home = co_await asio::this_coro::executor;
  asio::co_spawn(home, return_memory_of_closed_connections(w.active, w.most_active, w.handler.blocking), asio::detached);
  auto listener = std::make_shared<tcp::acceptor>(std::move(*acceptor));
  // The request that reaches the limit ends the pending accept, so a worker whose clients keep
  // their connections alive still retires.
  w.handler.quota = std::make_shared<RequestQuota>(w.limit, [listener, home] {
    asio::post(home, [listener] {
      std::error_code ec;
      listener->cancel(ec);
    });
  });
  auto wind = std::make_shared<WindDown>(w, runtime, listener);
  auto watch = WorkerSignalWatch::start(master, w.log, w.prefix(), [wind, home](const WorkerSignalDecision& d) {
    asio::post(home, [wind, d] {
      switch (d.action) {
        case WorkerSignalDecision::Action::Stop: wind->stop(); break;
        case WorkerSignalDecision::Action::Replace: wind->replace(d.successor); break;
        case WorkerSignalDecision::Action::Hurry:
          StopDeadline::hurry();
          wind->hurried = true;
          break;
        case WorkerSignalDecision::Action::Ignore: break;
      }
    });
  });
  if (!watch) {
    w.log_at(LogLevel::Error, "Failed to create signal handler: " + watch.error().to_string());
    wind->stop();  // as if signalled
  }
  Result<void> r = wind->accepting_over() ? Result<void>{} : co_await accept_loop(w, *listener, runtime);
  if (!wind->accepting_over()) {
    // The request limit without a master to hand over to is a stop; so is a failure, at once.
    if (r) wind->stop();
    else wind->mode.stop();
  }
  // Clients still queued on the socket are served here, since closing the socket, as a stopping
  // server does, would reset them; unless a successor accepts on the same socket, which takes them.
  if (r && wind->mode.take_queued()) take_waiting_clients(w, *listener, runtime);
  std::error_code cec;
  // The worker's own copy only: a socket from the master stays open in the master.
  listener->close(cec);
  wind->tell_connections();
  if (r) {
    w.log_at(LogLevel::Info, std::string("No longer accepting (") +
                                 (wind->mode.replaced() ? "replaced" : "stopping") + "), " +
                                 std::to_string(w.active->load()) + " connections open");
  }
  if (!r) {
    w.log_at(LogLevel::Error, "Accept loop error: " + r.error().to_string());
    co_return r;
  }
  auto until = *StopDeadline::get();
  asio::steady_timer tick(home);
  while (w.active->load() > 0 && !wind->hurried) {
    if (std::chrono::steady_clock::now() >= until) {
      if (!wind->mode.replaced()) break;
      wind->stop();
      // The connections still idle end as at a stop, within the deadline's margin.
      until = std::chrono::steady_clock::now() + kIdleCloseGrace;
    }
    tick.expires_after(std::chrono::milliseconds(10));
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, cec));
  }
  if (watch) watch->reset();  // no decision comes after this
  w.forced = w.active->load() > 0;
  co_return Result<void>{};
}

}  // namespace

Result<void> run_async_worker(const ServerConfig& config, std::uint32_t worker_id, const AppLoader& load_app,
                              UniqueFd listener, std::optional<pid_t> master) {
  AsyncWorkerContext w;
  w.id = worker_id;
  w.listener = std::move(listener);
  w.log = make_log_handle(config, worker_id);
  set_process_log(w.log);  // the application's failures are reported through it
  w.log_at(LogLevel::Info, "Process started (PID: " + pid_text() + ")");
  w.config = std::make_shared<const ServerConfig>(config);
  w.log_at(LogLevel::Info, "Initializing process worker (PID: " + pid_text() + ")");
  // Alone unless a master says how many share the machine.
  const std::uint64_t workers = inherited_worker_count().value_or(config.workers.value_or(1));
  auto app = load_app(*w.config);
  if (!app) return fail(app.error());
  // After the application has loaded: none of its threads is ever restricted.
  LoopFollower::enable(workers);
  w.log_at(LogLevel::Info, "Loaded Python application: " + config.app_module + ":" + config.app_callable);
  w.handler = HandlerContext{*app, config.protocol == ProtocolType::Asgi, config.strict_http};
  w.limit = effective_max_requests(config, worker_id);
  w.address = config.host + ":" + std::to_string(config.port);
  w.refuser = std::make_unique<detail::ConnectionRefuser>(
      detail::ConnectionRefuser::overload_answer(config.max_connections), config.ssl_enabled,
      detail::ConnectionRefuser::lingering_budget(config.max_connections));

  Result<void> result;
  {
    const std::uint64_t threads = std::clamp<std::uint64_t>(config.async_worker_threads, 1, 1024);
    Runtime runtime(static_cast<std::size_t>(threads),
                    ThreadPlacement::spread_for(usable_cpu_count(), workers, static_cast<std::size_t>(threads)));
    // The other threads have nothing to run until connections come: keep them running till then.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> idle;
    for (std::uint64_t i = 1; i < threads; ++i) idle.push_back(asio::make_work_guard(*runtime.contexts[i]));
    const std::string name = "async-worker-" + std::to_string(worker_id);
    // Started on demand; stopped below once the runtime has stopped, before it is destroyed.
    auto blocking = std::make_shared<BlockingPool>(static_cast<std::size_t>(config.async_max_blocking_threads), name);
    w.handler.blocking = blocking;
    Result<void> outcome;
    // When serving ends the runtime stops; connections still open are dropped with it.
    asio::co_spawn(runtime.home(), serve(w, runtime, master), [&](std::exception_ptr e, Result<void> r) {
      outcome = e ? Result<void>(fail(ServerError::internal_error("async worker failed"))) : std::move(r);
      runtime.stop();
    });
    std::vector<std::thread> pool;
    try {
      for (std::uint64_t i = 1; i < threads; ++i)
        pool.emplace_back([&io = *runtime.contexts[i], &idle = *runtime.idle[i], &placement = runtime.placement, i,
                           name] {
          set_current_thread_name(name);
          placement.register_current_thread(static_cast<std::size_t>(i));
          engine::IdleConnections::Scope own_idle(idle);
          io.run();
        });
    } catch (const std::system_error& e) {
      runtime.stop();
      for (auto& t : pool) t.join();
      blocking->shutdown();
      return fail(ServerError::runtime_error(std::string("Failed to create the async runtime: ") + e.what()));
    }
    // The calling thread serves too, until the worker stops.
    {
      const std::string own = current_thread_name();
      set_current_thread_name(name);
      runtime.placement.register_current_thread(0);
      engine::IdleConnections::Scope own_idle(*runtime.idle.front());
      runtime.home().run();
      set_current_thread_name(own);
    }
    for (auto& t : pool) t.join();
    if (outcome) {
      // The requests still in flight are named before their tasks go with the runtime; nothing
      // runs them any more.
      if (w.forced) StopDeadline::cut_requests_in_flight();
      w.log_at(LogLevel::Info, "Stopped (PID: " + pid_text() + ", " + std::to_string(w.requests->load()) +
                                   " requests processed)");
    }
    // A file read still running ends here; its completion only queues into the stopped runtime.
    // One that never ends (a hung disk) must not keep the worker from exiting: the runtime is then
    // left undestroyed for the read to complete into.
    const auto blocking_grace = std::min<std::chrono::milliseconds>(
        kBlockingGrace, std::chrono::milliseconds(static_cast<std::int64_t>(StopDeadline::seconds_left(5.0) * 1000)));
    if (!blocking->shutdown(blocking_grace)) {
      w.log_at(LogLevel::Warn, "A file read did not end at shutdown; leaving it behind");
      for (auto& c : runtime.contexts) (void)c.release();
    }
    idle.clear();
    result = std::move(outcome);
  }
  // The handle goes after the runtime: dropping the last application reference joins the
  // executor's threads.
  w.handler = {};
  app->reset();
  StopDeadline::finishing();
  if (result && w.forced)
    StopDeadline::exit_forced("Process exiting at the end of the stop's worker_timeout (PID: " + pid_text() + ")");
  if (result) w.log_at(LogLevel::Info, "Process exiting normally (PID: " + pid_text() + ")");
  else w.log_at(LogLevel::Error, "Process exiting with error (PID: " + pid_text() + "): " + result.error().to_string());
  // The process ends soon after this returns: its last records (access ones among them) go first.
  (void)flush_log_before_exit(w.log);
  return result;
}

}  // namespace mervane
