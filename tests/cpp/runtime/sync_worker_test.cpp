/*
 * Runs the sync worker end to end over real loopback sockets, and checks the address parser with a
 * table of accepted and refused texts. RunningWorker runs run_sync_worker on its own thread,
 * learns the port the kernel chose through a promise that on_listening fills, and sends raw HTTP
 * text to it. The tests then wait on the `done` future, which carries the worker's result once it
 * has stopped. SIGTERM is raised inside the test process itself, so the worker has to be handling
 * it by then.
 */
#include "core/server/sync_worker.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <string>

#include "core/http/request.hpp"
#include "core/http/response.hpp"

namespace mervane {
namespace {

TEST(ParseBindAddress, AcceptsAddressesWithPorts) {
  struct Row {
    const char* text;
    bool ok;
  };
  // Port 0 is valid, as it asks the kernel for a free port, while 70000 does not fit the 16 bits
  // of a port. An IPv6 address needs its brackets, since its own colons would otherwise run into
  // the one before the port.
  for (const Row r : {Row{"127.0.0.1:8000", true}, Row{"[::1]:8000", true}, Row{"0.0.0.0:0", true},
                      Row{"::1:8000", false}, Row{"localhost:8000", false}, Row{"127.0.0.1", false},
                      Row{"127.0.0.1:70000", false}, Row{"127.0.0.1:", false}, Row{"[::1]8000", false}}) {
    SCOPED_TRACE(r.text);
    auto a = parse_bind_address(r.text);
    EXPECT_EQ(a.has_value(), r.ok);
    if (!a) {
      EXPECT_TRUE(a.error().to_string().starts_with("Configuration error: Invalid bind address: "));
    }
  }
}

class HelloApp final : public AppContext {
 public:
  Result<HttpResponse> call_wsgi_app(const HttpRequest&) override {
    HttpResponse r;
    r.set_text_body(std::string_view("hi"));
    return r;
  }
  asio::awaitable<Result<HttpResponse>> call_asgi_app(const HttpRequest&) override {
    // co_return makes this a coroutine, so the error appears only when the result is awaited.
    co_return fail(ServerError::runtime_error("unused"));
  }
};

// Starts a sync worker on 127.0.0.1, port 0, on a thread; `port` is known once it listens.
struct RunningWorker {
  // Declared before `done` on purpose: members are destroyed in reverse order, and the destructor
  // of a std::async future waits for its task, so the promise outlives the thread that fills it.
  std::promise<std::uint16_t> listening;
  std::future<Result<void>> done;
  std::uint16_t port = 0;

  explicit RunningWorker(ServerConfig cfg, std::optional<std::uint64_t> limit = std::nullopt) {
    cfg.host = "127.0.0.1";
    cfg.port = 0;
    cfg.metrics_workers_enabled = false;
    SyncWorkerStart start;
    start.request_limit = limit;
    auto app = std::make_shared<HelloApp>();
    start.handler = HandlerContext{app, false, false};
    start.app = app;
    start.config = std::make_shared<const ServerConfig>(cfg);
    start.log = make_log_handle(LogSender{}, 0, false, false, LogLevel::Error);
    // Captures `this`, so a RunningWorker must stay where it was built while the worker runs.
    start.on_listening = [this](const PeerAddress& a) { listening.set_value(a.port); };
    // launch::async is needed: a deferred task would start only when `done` is waited for, and the
    // wait for the port below would never end.
    done = std::async(std::launch::async, [start = std::move(start)]() mutable { return run_sync_worker(std::move(start)); });
    port = listening.get_future().get();
  }

  std::string request(const char* raw) const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    const timeval limit{5, 0};  // a connection the worker fails to close must not hang the test
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      (void)!::write(fd, raw, std::strlen(raw));
      char buf[4096];
      // Reads until the peer closes, an error occurs or the receive timeout expires, so several
      // responses on one connection come back as one string.
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  }
};

TEST(SyncWorker, IdleWorkerStopsPromptlyOnSigterm) {
  ServerConfig cfg;
  cfg.sync_handler_threads = 2;
  RunningWorker w(cfg);
  // "Connection: close" leaves no connection open, so the worker is idle when the signal comes.
  EXPECT_TRUE(w.request("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").starts_with("HTTP/1.1 200"));
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(w.done.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_TRUE(w.done.get().has_value());
}

TEST(SyncWorker, RequestReachingTheLimitClosesItsConnectionAndRetiresTheWorker) {
  // A keep-alive client never opens another connection: the request that reaches the limit is
  // answered with "connection: close", and the worker stops without waiting for an accept.
  ServerConfig cfg;
  cfg.sync_handler_threads = 1;
  RunningWorker w(cfg, 2);
  // Both requests go out in one write on one connection; with a limit of 2, the second is the one
  // that reaches it.
  const std::string both = w.request("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // Searching from index 1 skips the first status line at index 0.
  const auto second = both.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << both;
  EXPECT_EQ(both.substr(0, second).find("connection: close"), std::string::npos) << "the first is kept alive";
  EXPECT_NE(both.find("connection: close", second), std::string::npos) << both;
  ASSERT_EQ(w.done.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_TRUE(w.done.get().has_value());
}

TEST(SyncWorker, BindFailureIsReported) {
  ServerConfig cfg;
  cfg.host = "::1";  // without brackets: not an address with a port
  SyncWorkerStart start;
  start.config = std::make_shared<const ServerConfig>(cfg);
  start.log = make_log_handle(LogSender{}, 0, false, false, LogLevel::Error);
  // Runs on the test's own thread: the address is refused before anything listens, so the call
  // returns without a handler or an on_listening callback.
  auto r = run_sync_worker(std::move(start));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("Configuration error: Invalid bind address"));
}

}  // namespace
}  // namespace mervane
