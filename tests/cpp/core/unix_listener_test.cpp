#include "core/unix_listener.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "support/temp_dir.hpp"

namespace mervane {
namespace {

// connect(2) to `path`: 0 or the errno.
int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}

TEST(UnixListener, AcceptsFromTheMomentItsPathExists) {
  // A client that polls for the path, as one started beside a server does, must never find a
  // socket that refuses it.
  test_support::TempDir dir("mervane-unix-listener");
  const std::string path = (dir.path() / "s.sock").string();
  // Bound, then listening, the path was refused in about half the rounds.
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> outcome{-1};
    std::atomic<bool> polling{false};
    std::thread client([&] {
      int rc;
      while ((rc = connect_to(path)) == ENOENT) polling = true;
      outcome = rc;
    });
    while (!polling) std::this_thread::yield();
    auto fd = listen_unix_socket(path, 0600);
    ASSERT_TRUE(fd.has_value()) << fd.error().to_string();
    client.join();
    EXPECT_EQ(outcome.load(), 0) << "round " << round << ": " << std::strerror(outcome.load());
    ::close(*fd);
    ::unlink(path.c_str());
  }
}

TEST(UnixListener, ModeStaleFilesLongPathsAndNothingLeftBehind) {
  test_support::TempDir dir("mervane-unix-listener");
  const std::size_t room = sizeof(sockaddr_un{}.sun_path) - 1 - dir.path().string().size() - 1;
  struct Row {
    const char* name;
    std::string file;
    bool stale;  // a socket file of a server that is gone is there first
    int error;
  } rows[] = {
      {"plain", "a.sock", false, 0},
      {"stale", "b.sock", true, 0},
      // The longest name that fits: the temporary name beside it would not, a short one does.
      {"longest", std::string(room, 'c'), true, 0},
      {"too-long", std::string(room + 1, 'd'), false, ENAMETOOLONG},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = (dir.path() / r.file).string();
    if (r.stale) {
      const int old = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      path.copy(addr.sun_path, path.size());
      ASSERT_EQ(::bind(old, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ::close(old);
      ASSERT_EQ(connect_to(path), ECONNREFUSED);
    }
    auto fd = listen_unix_socket(path, 01640);
    if (r.error != 0) {
      ASSERT_FALSE(fd.has_value());
      EXPECT_EQ(fd.error().os_errno(), r.error);
      continue;
    }
    ASSERT_TRUE(fd.has_value()) << fd.error().to_string();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "bits above 0777 are dropped";
    EXPECT_EQ(connect_to(path), 0);
    ::close(*fd);
  }
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 3u) << "no temporary name is left behind";
}

}  // namespace
}  // namespace mervane
