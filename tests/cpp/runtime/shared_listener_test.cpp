/*
 * Checks a listening socket that several threads may accept from, without needing those threads.
 * accept reports its outcome at once: None, Accepted or Closed. Failures go another way:
 * report_failure stores an errno and signals the shared eventfd, and take_failure hands the errno
 * over and clears it.
 */
#include "core/server/detail/shared_listener.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "../support/loop_server.hpp"

namespace mervane::detail {
namespace {

UniqueFd connect_to(std::uint16_t port) {
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return client;
}

TEST(SharedListener, AcceptsWithoutWaitingWhateverTheSocketsMode) {
  // Handed over blocking, as a test or another owner may: several threads are woken for one
  // client, and those that find none left must not wait for the next.
  const auto bound = testing::listen_on_loopback(16);
  ASSERT_GE(bound.fd, 0);
  auto wake = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // The listener owns the descriptor from here on, so the test does not close it.
  SharedListener listener(UniqueFd(bound.fd), wake);
  SharedListener::Accepted conn;
  int error = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(listener.accept(conn, error), SharedListener::Outcome::None);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

  UniqueFd client = connect_to(bound.port);
  // connect has returned, so the kernel has already queued the connection and one accept is
  // enough.
  ASSERT_EQ(listener.accept(conn, error), SharedListener::Outcome::Accepted);
  EXPECT_TRUE(conn.socket);
  EXPECT_EQ(conn.peer.ip_text(), "127.0.0.1");
  EXPECT_EQ(listener.accepted(), 1u);

  listener.close();
  EXPECT_EQ(listener.accept(conn, error), SharedListener::Outcome::Closed);
}

TEST(SharedListener, ReportedFailureWakesOnceAndIsTakenOnce) {
  auto wake = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // No socket is needed, as reporting a failure touches only the stored errno and the eventfd.
  SharedListener listener(UniqueFd(), wake);
  EXPECT_EQ(listener.take_failure(), 0);
  listener.report_failure(EMFILE);
  std::uint64_t wakes = 0;
  // The eventfd is non-blocking, so a missing wake makes this read fail rather than wait.
  EXPECT_EQ(::read(wake->get(), &wakes, sizeof wakes), static_cast<ssize_t>(sizeof wakes));
  EXPECT_EQ(listener.take_failure(), EMFILE);
  EXPECT_EQ(listener.take_failure(), 0);
}

}  // namespace
}  // namespace mervane::detail
