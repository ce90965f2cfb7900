// The benchmark servers of the HTTP/1 loops: C++ only, the fake application answering a fixed
// 12-byte body, no logging unless asked for (start_access_logger). Prints "PORT {n}" once
// listening on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../tests/cpp/support/fake_app.hpp"
#include "../tests/cpp/support/loop_server.hpp"
#include "core/http/engine/connection_entry.hpp"
#include "core/http/engine/idle_connections.hpp"
#include "core/server/sync_worker.hpp"
#include "core/logging/daemon.hpp"
#include "core/logging/log_client.hpp"

namespace mervane::bench {

// Starts a logger daemon writing `file` as its access log (a child process, ending when this one
// does; its pid printed as "LOGGER {pid}") and returns a handle that ships access records to it.
// Call before any thread is started.
inline SharedLogHandle start_access_logger(const std::string& file) {
  const std::string socket = file + ".sock";
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) std::exit(1);
  if (child == 0) {
    ::setenv(kLoggerMasterPidEnv, std::to_string(parent).c_str(), 1);
    LoggerDaemonSettings settings;
    settings.socket = socket;
    settings.access_log = file;
    (void)run_logger_daemon(settings);
    ::_exit(1);
  }
  std::printf("LOGGER %d\n", static_cast<int>(child));
  std::fflush(stdout);
  struct stat st;
  for (int i = 0; i < 1000 && ::stat(socket.c_str(), &st) != 0; ++i) ::usleep(10000);
  return make_log_handle(new_log_client(socket), 0u, false, true, LogLevel::Error);
}

struct BenchServer {
  ServerConfig config = default_server_config();
  SharedLogHandle log = make_log_handle(LogSender{}, 0u, false, false, LogLevel::Error);
  BufferPool pool{config.buffer_size};
  HandlerContext context;
  RequestCounter counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  int listen_fd = -1;

  explicit BenchServer(bool is_asgi) {
    testing::FakeApp::Answer answer;
    answer.chunks = {"Hello world\n"};  // 12 bytes
    context = testing::FakeApp::context(std::make_shared<testing::FakeApp>(answer), is_asgi);
    auto listener = testing::listen_on_loopback(4096);
    if (listener.fd < 0) std::exit(1);
    listen_fd = listener.fd;
    std::printf("PORT %d\n", listener.port);
    std::fflush(stdout);
  }

  // The sync worker itself on the bound socket, with `threads` handler threads.
  void run_sync(int threads) {
    (void)run_sync_worker(testing::sync_worker_start(config, threads, context, log, pool, listen_fd));
  }

  // One runtime thread (so no strand is needed), the async connection entry.
  void run_async() {
    asio::io_context io(1);
    // As on a worker's runtime thread: idle kept-alive connections register for eviction.
    engine::IdleConnections idle;
    engine::IdleConnections::Scope own_idle(idle);
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::v4(), listen_fd);
    auto shared_config = std::make_shared<const ServerConfig>(config);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            asio::error_code ec;
            auto socket =
                co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) continue;
            socket.set_option(asio::ip::tcp::no_delay(true), ec);
            auto ep = socket.remote_endpoint(ec);
            auto ex = socket.get_executor();
            asio::co_spawn(ex,
                           serve_connection(std::move(socket), PeerAddress::from_sockaddr(ep.data()), context, log,
                                            ConnectionPermit{}, pool, shared_config, counter),
                           asio::detached);
          }
        },
        asio::detached);
    io.run();
  }
};

}  // namespace mervane::bench
