#include "core/http/engine/detail/io_deadline.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <thread>

using namespace mervane;

// A deadline that passes just as its wait completes: the timer's handler is already queued (with
// success) when the connection ends the wait and goes on. That late handler must do nothing: the
// socket may be gone, or busy with the connection's next operation, which it must not cancel.
TEST(IoDeadline, ExpiryQueuedBeforeTheWaitEndedDoesNothingAfterwards) {
  asio::io_context io(1);
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();

  auto deadline = engine::make_io_deadline(io.get_executor(), server);
  deadline->begin(0);  // due at once
  // Let the timer become due, so the next run of the reactor queues its handler behind ours.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  asio::error_code read_ec = asio::error::would_block;
  char byte = 0;
  asio::post(io, [&] {
    EXPECT_FALSE(deadline->end());
    deadline->close();
    server.async_read_some(asio::buffer(&byte, 1), [&](asio::error_code ec, std::size_t) { read_ec = ec; });
    asio::write(client, asio::buffer("x", 1));
  });
  io.run_for(std::chrono::seconds(2));
  EXPECT_FALSE(read_ec) << read_ec.message();
  EXPECT_EQ(byte, 'x');
}
