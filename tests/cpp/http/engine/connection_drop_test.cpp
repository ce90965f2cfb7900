// Dropping connection tasks when the runtime goes away (a worker stopping): everything a waiting
// connection holds is released, its permit included, with no use after free (ASan) or leak.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <memory>

#include "core/http/engine/connection_entry.hpp"
#include "support/fake_app.hpp"

namespace mervane {
namespace {

// Hint 1 runs the connections directly; hint 2 moves each onto a strand of its own.
class ConnectionDrop : public ::testing::TestWithParam<int> {};

TEST_P(ConnectionDrop, RuntimeShutdownReleasesWaitingConnections) {
  auto active = std::make_shared<std::atomic<int>>(0);
  auto app = std::make_shared<testing::FakeApp>();
  std::weak_ptr<testing::FakeApp> app_alive = app;
  {
    asio::io_context io(GetParam());
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto config = std::make_shared<const ServerConfig>(default_server_config());
    auto log = make_log_handle(LogSender{}, 0u, false, false, LogLevel::Error);
    HandlerContext context = testing::FakeApp::context(app);
    app.reset();
    BufferPool pool(4096);

    // Three clients: one silent, one with half a head, one waiting on a body.
    asio::ip::tcp::socket c1(io), c2(io), c3(io);
    for (auto* c : {&c1, &c2, &c3}) c->connect(acceptor.local_endpoint());
    asio::write(c2, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHo")));
    asio::write(c3, asio::buffer(std::string_view("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nab")));
    for (int i = 0; i < 3; ++i) {
      asio::ip::tcp::socket s = acceptor.accept();
      ++*active;
      ConnectionPermit permit(active.get(), [active](void*) { --*active; });
      asio::co_spawn(io,
                     serve_connection(std::move(s), PeerAddress{}, context, log, std::move(permit), pool, config,
                                      nullptr),
                     asio::detached);
    }
    io.run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(active->load(), 3);
  }
  EXPECT_EQ(active->load(), 0);
  EXPECT_TRUE(app_alive.expired());
}

INSTANTIATE_TEST_SUITE_P(Hints, ConnectionDrop, ::testing::Values(1, 2));

}  // namespace
}  // namespace mervane
