// The ledger of the streams the server reset, against a clock the test sets.
#include "core/http/engine/http2/h2_stream_table.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace mervane::h2 {
namespace {

using namespace std::chrono_literals;
using Inactive = StreamTable::Inactive;

TEST(StreamTableTest, ResetsFarApartEachPassForTheirWholeGrace) {
  // 300 resets 10 ms apart, no two adjacent: far more than the ledger keeps apart. Every one passes
  // until the grace has run from it; streams that were never reset, outside the span of the
  // resets or between the recent ones, are closed all along.
  StreamTable t;
  t.set_reset_grace(10s);
  for (std::int32_t id = 1; id <= 1301; id += 2) t.admit(id);
  const auto t0 = StreamTable::Clock::time_point{} + 1h;
  std::vector<std::int32_t> reset;
  for (int i = 0; i < 300; ++i) {
    reset.push_back(5 + 4 * i);
    t.reset_sent(reset.back(), t0 + i * 10ms);
  }
  const auto last = t0 + 2990ms;
  for (const std::int32_t id : reset) EXPECT_EQ(t.judge_inactive(id, last + 9s), Inactive::Pass) << id;
  for (const std::int32_t id : {1, 3, 1203, reset.back() - 2})
    EXPECT_EQ(t.judge_inactive(id, last), Inactive::Closed) << id;
  for (const std::int32_t id : {reset.front(), reset.back()})
    EXPECT_EQ(t.judge_inactive(id, last + 10s), Inactive::Closed) << id;
}

}  // namespace
}  // namespace mervane::h2
