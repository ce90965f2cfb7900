// Log client costs on the request path: encoding an access record, offering records from several
// threads to a sender draining into a real Unix socket, and a log call below the threshold.
// Bounded in count; prints per-operation figures.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/log_client.hpp"

using namespace mervane;
using Clock = std::chrono::steady_clock;

// The division is done in double, so fractions of a nanosecond survive: 3 ms over 2,000,000
// operations gives 1.5. `n` must not be zero.
static double ns_per(Clock::duration d, std::uint64_t n) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / static_cast<double>(n);
}

int main() {
  LogEvent access{LogEvent::Access{1700000000000, 1234, 3, "127.0.0.1:53422", "GET", "/api/items?page=2",
                                   "HTTP/1.1", 200, 1532, 870}};
  constexpr std::uint64_t kEncode = 2'000'000;
  std::string buf;
  auto t0 = Clock::now();
  for (std::uint64_t i = 0; i < kEncode; ++i) {
    // Emptying the one buffer on each pass keeps it from growing across records, so the size
    // printed below is that of a single record.
    buf.clear();
    codec::PayloadWriter w(buf);
    encode_log_event(access, w);
  }
  std::printf("encode access record: %.1f ns/record (%zu bytes)\n", ns_per(Clock::now() - t0, kEncode), buf.size());

  std::string path = "/tmp/mervane-bench-log-" + std::to_string(::getpid()) + ".sock";
  ::unlink(path.c_str());
  int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Copies no terminating NUL; the zero-initialised `a` supplies it, and this short path leaves
  // room for it.
  std::memcpy(a.sun_path, path.c_str(), path.size());
  // Must be listening before the log client is created below, so that the client finds a socket to
  // connect to.
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 4) != 0) return 1;
  std::atomic<std::uint64_t> bytes{0};
  // Serves a single connection and counts bytes until read reports end of stream or an error.
  std::thread drain([&] {
    int c = ::accept(lfd, nullptr, nullptr);
    char b[65536];
    ssize_t n;
    while ((n = ::read(c, b, sizeof b)) > 0) bytes += static_cast<std::uint64_t>(n);
    ::close(c);
  });

  auto handle = make_log_handle(new_log_client(path), 3, false, true, LogLevel::Info);
  constexpr int kThreads = 4;
  constexpr std::uint64_t kPerThread = 250'000;
  std::atomic<std::uint64_t> accepted{0};
  // Started before the threads exist, so their creation and joining count towards the offer time.
  t0 = Clock::now();
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&] {
      // Counted locally and added once at the end, so the producers don't contend on `accepted`
      // inside the timed loop.
      std::uint64_t ok = 0;
      for (std::uint64_t i = 0; i < kPerThread; ++i) ok += handle->sender.offer(LogEvent(access)) ? 1 : 0;
      accepted += ok;
    });
  for (auto& p : producers) p.join();
  // Wall time, later divided by the offers of all threads together: 100 ms over 4 x 250,000 prints
  // 100 ns, though each thread spent about 400 ns per offer of its own.
  auto offered = Clock::now() - t0;
  std::printf("offer from %d threads: %.1f ns/offer, %llu of %llu accepted (rest dropped on a full queue)\n",
              kThreads, ns_per(offered, kThreads * kPerThread), static_cast<unsigned long long>(accepted.load()),
              static_cast<unsigned long long>(kThreads * kPerThread));

  constexpr std::uint64_t kQuiet = 10'000'000;
  std::uint64_t built = 0;
  t0 = Clock::now();
  for (std::uint64_t i = 0; i < kQuiet; ++i)
    emit_log(*handle, LogLevel::Debug, [&] {
      // Counts how often the message is really built, showing whether the Debug call was skipped
      // under the Info threshold.
      ++built;
      return std::string("never built");
    });
  std::printf("emit_log below threshold: %.2f ns/call (%llu built)\n", ns_per(Clock::now() - t0, kQuiet),
              static_cast<unsigned long long>(built));

  // Has to come before the join, since the drain thread leaves its read loop only once the
  // connection ends.
  handle.reset();  // closes the queue: the sender drains it and closes the connection
  drain.join();
  auto total = Clock::now() - t0;
  std::printf("delivered %.1f MB over the socket\n", static_cast<double>(bytes.load()) / 1e6);
  (void)total;
  ::close(lfd);
  ::unlink(path.c_str());
}
