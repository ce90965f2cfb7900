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
