// A stream's body queue keeps its pieces in order whether they sit in place or spill over, across
// every interleaving of pushes and pops that a stream makes.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "core/http/engine/http2/h2_stream.hpp"

namespace mervane::h2 {
namespace {

struct Script {
  const char* name;
  // 'a'..'z' pushes that piece, '-' pops the front (checked against a reference queue), '!' clears.
  const char* ops;
};

class PieceQueueOrder : public ::testing::TestWithParam<Script> {};

TEST_P(PieceQueueOrder, FrontIsAlwaysTheOldestPiece) {
  PieceQueue queue;
  std::deque<std::string> expected;
  for (const char* op = GetParam().ops; *op; ++op) {
    SCOPED_TRACE(std::string("after ") + std::string(GetParam().ops, op - GetParam().ops + 1));
    if (*op == '-') {
      ASSERT_FALSE(queue.empty());
      EXPECT_EQ(queue.front().view(), expected.front());
      queue.pop_front();
      expected.pop_front();
    } else if (*op == '!') {
      queue.clear();
      expected.clear();
    } else {
      queue.push_back(Bytes::copy_of(std::string(1, *op)));
      expected.emplace_back(1, *op);
    }
    ASSERT_EQ(queue.empty(), expected.empty());
    if (!expected.empty()) {
      EXPECT_EQ(queue.front().view(), expected.front());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, PieceQueueOrder,
    ::testing::Values(Script{"one_at_a_time", "a-b-c-"}, Script{"spill_then_drain", "abc---"},
                      Script{"push_behind_a_spilled_front", "ab-c-d--"}, Script{"refill_after_drain", "ab--cd-e--"},
                      Script{"clear_mid_queue", "abc-!de-f--"}, Script{"in_place_then_spill", "a-bcd-e---"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mervane::h2
