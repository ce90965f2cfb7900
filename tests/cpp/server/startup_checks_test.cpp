/*
 * Checks what is refused before a server starts: a port where another process listens, and log
 * files that cannot be opened. A real listening socket and a real directory stand for these
 * conditions, so the messages carry the system's own answers.
 */
#include "core/server/startup_checks.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

using namespace mervane;

namespace {

// A listener on 127.0.0.1 with SO_REUSEPORT, as a worker of another server binds it.
class PeerListener {
 public:
  PeerListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, so the kernel picks a free one, which getsockname reads
    // back below.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~PeerListener() { close(); }
  // May be called twice: fd_ becomes -1, so the destructor after an explicit close does not close
  // a descriptor number that was given out again.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace

TEST(StartupChecks, APortAnotherServerListensOnIsRefusedAndFreedOnceItCloses) {
  PeerListener other;
  ServerConfig c = default_server_config();
  c.port = other.port();
  auto taken = check_startup(c);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().to_string(), "Failed to bind to 127.0.0.1:" + std::to_string(c.port) +
                                           ": address already in use (another process listens there)");
  other.close();
  // The same configuration passes now, so the refusal came from the listener alone.
  EXPECT_TRUE(check_startup(c).has_value());
  c.host = "localhost";  // not numeric: left to the workers, which refuse it themselves
  EXPECT_TRUE(check_address_free(c.host, c.port).has_value());
}

TEST(StartupChecks, ALogThatCannotBeOpenedIsRefusedAndAWritableOneIsCreated) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("startup_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ServerConfig c = default_server_config();
  c.port = 1;  // nothing listens there, and binding it is refused for another reason than use
  c.access_log = (dir / "access.log").string();
  // The directory "missing" is not created, so opening a file in it fails with error 2.
  c.error_log = (dir / "missing" / "error.log").string();
  auto r = check_startup(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Configuration error: Cannot open the error log '" + *c.error_log +
                                       "' for writing: No such file or directory (os error 2)");
  // The access log is there although the check as a whole failed.
  EXPECT_TRUE(std::filesystem::exists(*c.access_log));
  std::filesystem::remove_all(dir);
}
