#include "core/runtime/listen_socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

using namespace mervane;

TEST(ListenSocket, SocketsOfOneServerShareTheAddressAndOthersAreRefused) {
  auto first = bind_listen_socket("127.0.0.1", 0, 16);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  const std::uint16_t port = bound_port(first->get());
  ASSERT_NE(port, 0);
  EXPECT_TRUE(::fcntl(first->get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(first->get(), F_GETFL) & O_NONBLOCK);

  auto second = bind_listen_socket("127.0.0.1", port, 16);
  ASSERT_TRUE(second.has_value()) << "a second socket joins the address";
  EXPECT_EQ(bound_port(second->get()), port);

  auto lone = bind_listen_socket("127.0.0.1", port, 16, /*reuse_port=*/false);
  ASSERT_FALSE(lone.has_value()) << "without SO_REUSEPORT the address is taken";
  EXPECT_EQ(lone.error().to_string(), "Runtime error: Failed to bind to 127.0.0.1:" + std::to_string(port) +
                                          ": Address already in use (os error 98)");

  auto named = bind_listen_socket("localhost", port, 16);
  ASSERT_FALSE(named.has_value());
  EXPECT_EQ(named.error().to_string(), "Configuration error: Invalid bind address: invalid socket address syntax");
}
