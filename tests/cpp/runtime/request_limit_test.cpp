/*
 * Pins how a worker's request limit is jittered, and checks that a background reporter sends a
 * worker's counters over a Unix socket until a flag stops it. The limit tests pass fixed seeds, so
 * one exact result can be stated and the rest checked by bounds. The reporter test plays the
 * receiving end itself: it listens, starts the reporter on a second thread, reads one
 * length-prefixed message, decodes it, then sets the shared flag and joins.
 */
#include "core/server/request_limit.hpp"

#include <gtest/gtest.h>

namespace mervane {
namespace {

using Opt = std::optional<std::uint64_t>;

TEST(EffectiveMaxRequests, WorkedExampleAndFixedCases) {
  // M = 1000, jitter 100, worker 3, pid 4242, clock 1,700,000,000.123456789 s gives 994.
  const JitterSeed seed{1'700'000'000'123'456'789ULL, 4242};
  EXPECT_EQ(effective_max_requests(1000, 100, 3, seed), Opt(994));
  EXPECT_EQ(effective_max_requests(std::nullopt, 50, 3, seed), std::nullopt);
  EXPECT_EQ(effective_max_requests(500, std::nullopt, 3, seed), Opt(500));
  EXPECT_EQ(effective_max_requests(500, 0, 3, seed), Opt(500));
  // Never 0: such a worker would retire before serving anything, and so would each successor.
  EXPECT_EQ(effective_max_requests(0, std::nullopt, 3, seed), Opt(1));
  // A jitter as large as the limit lets the range reach 0, so many ids are tried to see the floor
  // of 1 hold.
  for (std::uint32_t id = 0; id < 64; ++id) EXPECT_GE(*effective_max_requests(1, 1, id, seed), 1u) << id;
  // Deterministic for one seed.
  EXPECT_EQ(effective_max_requests(500, 50, 9, seed), effective_max_requests(500, 50, 9, seed));
  // Clock before the epoch: only the constant and the ids seed it.
  const Opt no_clock = effective_max_requests(1000, 100, 3, JitterSeed{std::nullopt, 4242});
  ASSERT_TRUE(no_clock);
  EXPECT_GE(*no_clock, 900u);
  // Both at the 64-bit maximum: the modulus would overflow; any value in range is fine.
  EXPECT_TRUE(effective_max_requests(UINT64_MAX, UINT64_MAX, 0, seed).has_value());
}

TEST(EffectiveMaxRequests, StaysWithinJitterRange) {
  struct Row {
    std::uint64_t max, jitter, lo;
  };
  // The low bound is max minus jitter, held at 0: 500 - 50 gives 450, while 10 - 1000 gives 0. In
  // the last row the upper check matters, since an unsigned wrap would land far above 10.
  for (const Row r : {Row{500, 50, 450}, Row{500, 500, 0}, Row{10, 1000, 0}}) {
    for (std::uint64_t t = 0; t < 2000; ++t) {
      const Opt v = effective_max_requests(r.max, r.jitter, static_cast<std::uint32_t>(t % 7),
                                           JitterSeed{t * 7919 + 13, 1234});
      ASSERT_TRUE(v);
      ASSERT_GE(*v, r.lo);
      ASSERT_LE(*v, r.max);
    }
  }
}

}  // namespace
}  // namespace mervane

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "logging/logging_test_support.hpp"

namespace mervane {
namespace {

TEST(WorkerStatsReporter, SendsAtOnceThenStopsOnFlag) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("mervane-stats-" + std::to_string(::getpid()) + ".sock")).string();
  // Listening starts before the reporter does, so its first connection finds the socket there.
  int listener = testing_support::listen_unix(path, 4);
  ASSERT_GE(listener, 0);

  auto log = make_log_handle(new_log_client(path), 7, false, true, LogLevel::Error);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto requests = std::make_shared<std::atomic<std::uint64_t>>(42);
  std::thread reporter(run_worker_stats_reporter, stop, [] { return std::uint64_t{5}; }, requests, log);

  timeval tv{5, 0};
  int conn = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  unsigned char len_bytes[4];
  ASSERT_EQ(::recv(conn, len_bytes, 4, MSG_WAITALL), 4);
  // The length is little-endian: bytes 2c 01 00 00 mean 44 + 256 = 300. The top byte is widened to
  // unsigned first, because as an int a value of 128 or more would shift into the sign bit.
  const std::uint32_t len = len_bytes[0] | len_bytes[1] << 8 | len_bytes[2] << 16 | static_cast<std::uint32_t>(len_bytes[3]) << 24;
  std::string payload(len, '\0');
  ASSERT_EQ(::recv(conn, payload.data(), len, MSG_WAITALL), static_cast<ssize_t>(len));
  auto event = decode_log_event(payload);
  ASSERT_TRUE(event);
  auto* stats = std::get_if<LogEvent::WorkerStats>(&event->data);
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(stats->worker_id, 7u);
  EXPECT_EQ(stats->active_connections, 5u);
  EXPECT_EQ(stats->total_requests, 42u);
  EXPECT_EQ(stats->pid, static_cast<std::uint32_t>(::getpid()));

  stop->store(true);
  reporter.join();  // notices the flag within a second
  ::close(conn);
  ::close(listener);
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace mervane
