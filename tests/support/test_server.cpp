// A test server for the end-to-end tests of the HTTP/1 connection loops: accepts on 127.0.0.1
// port 0, prints "PORT {n}", and serves every connection with the sync handler or the async
// entry and the routing application. Log and access records come back from its own log client
// and are printed as lines "ACCESS {status} {size} {method} {uri} {version} {remote}" (then
// " cut" for a response cut for its length) and
// "LOG {LEVEL} {message}", so tests can check them.
//
// Options: --loop sync|async, --threads N, --keepalive S, --worker-timeout S, --buffer-size B,
// --h2c, --strict, --asgi, --log-level L, --max-connections N, --tls CERT KEY,
// --blocking-threads N (async: file bodies are opened and read on at most N threads named
// "test-blocking"; default 4).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/http/engine/connection_entry.hpp"
#include "core/server/sync_worker.hpp"
#include "core/logging/log_client.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/listen_socket.hpp"
#include "../cpp/support/loop_server.hpp"
#include "router_app.hpp"

using namespace mervane;

namespace {

std::mutex g_out;

void print_line(const std::string& line) {
  std::lock_guard lock(g_out);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

bool read_exact(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Receives the records of our own log client and prints them.
void run_log_reader(int listen_fd) {
  for (;;) {
    int c = ::accept(listen_fd, nullptr, nullptr);
    if (c < 0) return;
    std::thread([c] {
      for (;;) {
        unsigned char len_bytes[4];
        if (!read_exact(c, reinterpret_cast<char*>(len_bytes), 4)) break;
        std::uint32_t len = len_bytes[0] | (len_bytes[1] << 8) | (len_bytes[2] << 16) |
                            (static_cast<std::uint32_t>(len_bytes[3]) << 24);
        std::string payload(len, '\0');
        if (!read_exact(c, payload.data(), len)) break;
        auto event = decode_log_event(payload);
        if (!event) continue;
        if (auto* a = std::get_if<LogEvent::Access>(&event->data)) {
          print_line("ACCESS " + std::to_string(a->status) + " " + std::to_string(a->size) + " " + a->method + " " +
                     a->uri + " " + a->version + " " + a->remote + (a->cut ? " cut" : ""));
        } else if (auto* l = std::get_if<LogEvent::Log>(&event->data)) {
          print_line("LOG " + std::string(to_string(l->level)) + " " + l->message);
        }
      }
      ::close(c);
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string loop = "async";
  int threads = 2;
  std::size_t blocking_threads = 4;
  ServerConfig config = default_server_config();
  config.keepalive_timeout = 5;
  config.worker_timeout = 30;
  bool is_asgi = false;
  std::string log_path;
  LogLevel level = LogLevel::Info;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--loop") loop = next();
    else if (a == "--threads") threads = std::atoi(next().c_str());
    else if (a == "--blocking-threads") blocking_threads = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "--keepalive") config.keepalive_timeout = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "--worker-timeout") config.worker_timeout = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "--buffer-size") config.buffer_size = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "--h2c") config.h2c_enabled = true;
    else if (a == "--strict") config.strict_http = true;
    else if (a == "--asgi") is_asgi = true;
    else if (a == "--log-level") level = parse_log_level(next());
    else if (a == "--log-socket") log_path = next();
    else if (a == "--max-connections") config.max_connections = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "--tls") {
      config.ssl_enabled = true;
      config.ssl_certfile = next();
      config.ssl_keyfile = next();
    }
    else {
      std::cerr << "unknown option " << a << "\n";
      return 2;
    }
  }

  // Our own log socket: where the caller says (a directory it removes when it kills us), or in a
  // private directory of our own when run by hand.
  if (log_path.empty()) {
    char dir_template[] = "/tmp/mervane-test-server-XXXXXX";
    if (!::mkdtemp(dir_template)) return 1;
    log_path = std::string(dir_template) + "/log.sock";
  }
  int log_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un ua{};
  ua.sun_family = AF_UNIX;
  std::strncpy(ua.sun_path, log_path.c_str(), sizeof ua.sun_path - 1);
  if (::bind(log_listen, reinterpret_cast<sockaddr*>(&ua), sizeof ua) != 0 || ::listen(log_listen, 16) != 0) return 1;
  std::thread(run_log_reader, log_listen).detach();
  SharedLogHandle log = make_log_handle(new_log_client(log_path), 0u, false, true, level);

  HandlerContext context{std::make_shared<testing::RouterApp>(), is_asgi, config.strict_http};
  BufferPool pool(config.buffer_size);
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto shared_config = std::make_shared<const ServerConfig>(config);

  auto listener = testing::listen_on_loopback(1024);
  if (listener.fd < 0) return 1;
  const int lfd = listener.fd;
  // As a master does for its workers: the options are on the listener before any client can know
  // the port, so every connection inherits them.
  (void)prepare_listener_for_requests(lfd, loop == "sync" ? config.worker_timeout : 0);
  print_line("PORT " + std::to_string(listener.port));

  if (loop == "sync") {
    // The sync worker itself, on the socket bound here: its handler threads, parking and logs.
    return run_sync_worker(testing::sync_worker_start(config, threads, context, log, pool, lfd)) ? 0 : 1;
  }

  asio::io_context io(threads);
  context.blocking = std::make_shared<BlockingPool>(blocking_threads, "test-blocking");
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::v4(), lfd);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          asio::error_code ec;
          // One runtime thread needs no strand; with more, each connection gets its own.
          asio::ip::tcp::socket socket(io);
          if (threads == 1) {
            socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
          } else {
            socket = co_await acceptor.async_accept(asio::make_strand(io), asio::redirect_error(asio::use_awaitable, ec));
          }
          if (ec) continue;
          socket.set_option(asio::ip::tcp::no_delay(true), ec);
          auto ep = socket.remote_endpoint(ec);
          PeerAddress peer = PeerAddress::from_sockaddr(ep.data());
          auto ex = socket.get_executor();
          asio::co_spawn(ex,
                         serve_connection(std::move(socket), peer, context, log, ConnectionPermit{}, pool,
                                          shared_config, counter),
                         asio::detached);
        }
      },
      asio::detached);
  std::vector<std::thread> runners;
  for (int t = 1; t < threads; ++t) runners.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : runners) t.join();
  return 0;
}
