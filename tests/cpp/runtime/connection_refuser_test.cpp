#include "core/server/detail/connection_refuser.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/http/http_date.hpp"

namespace mervane::detail {
namespace {

using namespace std::chrono_literals;

// A connected TCP pair on the loopback: the accepted side (what a worker refuses) and the client.
struct Pair {
  UniqueFd accepted;
  UniqueFd client;
};

Pair connected_pair() {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return {UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)), std::move(client)};
}

// Everything the client receives until the server's end of input (5 s at most).
std::string read_to_end(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return got + "<timed out>";
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return n == 0 ? got : got + "<error>";
    got.append(buf, static_cast<std::size_t>(n));
  }
}

template <class F>
bool eventually(F f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// An answer with its date blanked: each sending carries the time it was sent.
std::string undated(std::string answer) {
  const std::size_t at = answer.find("\r\ndate: ");
  EXPECT_NE(at, std::string::npos) << answer;
  if (at != std::string::npos) answer.replace(at + 8, kHttpDateSize, kHttpDateSize, '-');
  return answer;
}

TEST(ConnectionRefuser, TheOverloadAnswerIsA503ThatClosesTheConnection) {
  const std::string answer = ConnectionRefuser::overload_answer(7);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
  EXPECT_NE(answer.find("\r\nconnection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"error\": \"Max connections reached: 7\"}")) << answer;
}

TEST(ConnectionRefuser, LingeringLeavesDescriptorsForTheConnections) {
  struct Row {
    std::uint64_t max_connections;
    rlim_t fd_limit;
    std::size_t budget;
  } rows[] = {
      {100, 1024, 668}, {768, 1024, 0}, {2048, 1024, 0}, {100, 1'000'000, 4096}, {100, RLIM_INFINITY, 4096},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ConnectionRefuser::lingering_budget(r.max_connections, r.fd_limit), r.budget)
        << r.max_connections << " " << r.fd_limit;
  }
}

// The client reads the whole answer and the end of the connection, not a reset, although its
// request was never read: what came is dropped before the answer, and while the socket lingers.
TEST(ConnectionRefuser, TheClientReadsTheAnswerWhateverItSent) {
  for (const std::size_t lingering : {std::size_t{0}, std::size_t{4}}) {
    SCOPED_TRACE(lingering);
    ConnectionRefuser refuser(ConnectionRefuser::overload_answer(1), false, lingering);
    Pair p = connected_pair();
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(p.client.get(), request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    ASSERT_TRUE(eventually([&] {
      pollfd q{p.accepted.get(), POLLIN, 0};
      return ::poll(&q, 1, 0) == 1;
    }));
    refuser.refuse(std::move(p.accepted));
    EXPECT_EQ(refuser.lingering(), lingering == 0 ? 0u : 1u);
    if (lingering != 0) {
      // More of the client's request comes after the answer: a lingering socket reads it too.
      ASSERT_EQ(::send(p.client.get(), request.data(), request.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(request.size()));
    }
    EXPECT_EQ(undated(read_to_end(p.client.get())), undated(ConnectionRefuser::overload_answer(1)));
    p.client.reset();
    EXPECT_TRUE(eventually([&] { return refuser.lingering() == 0; })) << "let go once the client closed";
  }
}

TEST(ConnectionRefuser, LingersBoundedInNumberAndTime) {
  ConnectionRefuser refuser(ConnectionRefuser::overload_answer(1), false, 2, 200ms);
  Pair pairs[3] = {connected_pair(), connected_pair(), connected_pair()};
  for (Pair& p : pairs) refuser.refuse(std::move(p.accepted));
  EXPECT_EQ(refuser.lingering(), 2u);  // the third was closed at once
  // Clients that never close are let go at the end of the linger.
  EXPECT_TRUE(eventually([&] { return refuser.lingering() == 0; }));
  for (Pair& p : pairs)
    EXPECT_EQ(undated(read_to_end(p.client.get())), undated(ConnectionRefuser::overload_answer(1)));
}

TEST(ConnectionRefuser, TlsConnectionsAreClosedUnanswered) {
  ConnectionRefuser refuser(ConnectionRefuser::overload_answer(1), true, 4);
  Pair p = connected_pair();
  refuser.refuse(std::move(p.accepted));
  EXPECT_EQ(refuser.lingering(), 0u);
  EXPECT_EQ(read_to_end(p.client.get()), "");
}

}  // namespace
}  // namespace mervane::detail
