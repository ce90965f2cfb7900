// Framing of the log-socket byte stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/logging/record_framer.hpp"

namespace mervane {
namespace {

std::string frame(const std::string& body) {
  std::uint32_t n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n & 0xff), static_cast<char>(n >> 8 & 0xff),
                  static_cast<char>(n >> 16 & 0xff), static_cast<char>(n >> 24 & 0xff)};
  return out + body;
}

struct Fed {
  std::vector<std::string> records;
  bool too_large = false;
};

// Feeds `stream` in pieces of `step` bytes (0: as large as the framer offers).
Fed feed(const std::string& stream, std::size_t step) {
  LogRecordFramer framer;
  Fed fed;
  std::size_t pos = 0;
  while (pos < stream.size() && !fed.too_large) {
    auto room = framer.prepare();
    std::size_t n = std::min({room.size(), stream.size() - pos, step == 0 ? room.size() : step});
    std::memcpy(room.data(), stream.data() + pos, n);
    framer.commit(n);
    pos += n;
    for (;;) {
      auto next = framer.next();
      if (next.status == LogRecordFramer::Status::TooLarge) fed.too_large = true;
      if (next.status != LogRecordFramer::Status::Record) break;
      fed.records.emplace_back(next.record);
    }
  }
  return fed;
}

TEST(RecordFramerTest, SplitsRecordsAtEverySplitPoint) {
  std::string big(300000, 'x');  // larger than one read chunk
  std::string stream = frame("one") + frame("") + frame(big) + frame("two");
  for (std::size_t step : {0, 1, 3, 7, 4096}) {
    SCOPED_TRACE(step);
    Fed fed = feed(stream + "\x05\x00", step);  // trailing partial prefix stays pending
    ASSERT_EQ(fed.records.size(), 4u);
    EXPECT_EQ(fed.records[0], "one");
    EXPECT_EQ(fed.records[1], "");
    EXPECT_EQ(fed.records[2], big);
    EXPECT_EQ(fed.records[3], "two");
    EXPECT_FALSE(fed.too_large);
  }
}

TEST(RecordFramerTest, RefusesAbsurdLengthBeforeReservingIt) {
  std::string limit_prefix = frame(std::string()).replace(0, 4, "\x00\x00\x00\x01", 4);  // 16 MiB exactly
  std::string over = std::string("\x01\x00\x00\x01", 4);                                // 16 MiB + 1
  Fed fed = feed(frame("ok") + over + frame("never"), 0);
  EXPECT_EQ(fed.records, std::vector<std::string>{"ok"});
  EXPECT_TRUE(fed.too_large);

  // The limit itself is allowed: the framer asks for room for it and waits for the bytes.
  LogRecordFramer framer;
  auto room = framer.prepare();
  std::memcpy(room.data(), limit_prefix.data(), 4);
  framer.commit(4);
  EXPECT_EQ(framer.next().status, LogRecordFramer::Status::NeedMore);
  EXPECT_GE(framer.prepare().size(), LogRecordFramer::kMaxRecordSize);
  // 0xffffffff is refused too (no overflow in the length arithmetic).
  EXPECT_TRUE(feed(std::string("\xff\xff\xff\xff", 4), 0).too_large);
}

}  // namespace
}  // namespace mervane
