#include <gtest/gtest.h>

#include "core/logging/log_client.hpp"

namespace mervane {
namespace {

std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(LogEventCodec, LogRecordLayout) {
  LogEvent e{LogEvent::Log{LogLevel::Info, 1, 7, std::nullopt, "abc"}};
  std::string p = encode_log_event(e);
  EXPECT_EQ(hex(p), "00000000" "02000000" "0100000000000000" "07000000" "00" "0300000000000000" "616263");
  std::get<LogEvent::Log>(e.data).worker_id = 5;
  p = encode_log_event(e);
  ASSERT_EQ(p.size(), 36u);
  EXPECT_EQ(hex(p.substr(20, 5)), "0105000000");
  EXPECT_EQ(*decode_log_event(p), e);
}

TEST(LogEventCodec, AccessAndStatsRoundTrip) {
  LogEvent a{LogEvent::Access{9, 10, 3, "127.0.0.1:5", "GET", "/x?y", "HTTP/1.1", 404, 12, 345}};
  std::string p = encode_log_event(a);
  EXPECT_EQ(p.size(), 68u + 4 + 11 + 3 + 4 + 8);
  EXPECT_EQ(*decode_log_event(p + "trailing"), a);
  // The cut flag is the last byte; a record that ends before it (from an older writer) was not cut.
  std::get<LogEvent::Access>(a.data).cut = true;
  p = encode_log_event(a);
  EXPECT_EQ(p.back(), '\x01');
  EXPECT_EQ(*decode_log_event(p), a);
  EXPECT_FALSE(std::get<LogEvent::Access>(decode_log_event(p.substr(0, p.size() - 1))->data).cut);

  LogEvent s{LogEvent::WorkerStats{1, 2, 3, 4, 5}};
  p = encode_log_event(s);
  EXPECT_EQ(p.size(), 36u);
  EXPECT_EQ(*decode_log_event(p), s);
}

// Decoding into a record that held another one (the daemon's queue reuses its slots) gives exactly
// the new record: no field of the old one stays, whatever kinds the two are.
TEST(LogEventCodec, DecodingOverAnotherRecordLeavesNothingOfIt) {
  const LogEvent cut{LogEvent::Access{9, 10, 3, std::string(40, 'r'), "PATCH", std::string(300, 'u'), "HTTP/2.0", 500,
                                      12, 345, true}};
  const LogEvent access{LogEvent::Access{1, 2, std::nullopt, "::1", "GET", "/", "HTTP/1.1", 200, 0, 0}};
  const LogEvent log{LogEvent::Log{LogLevel::Warn, 5, 6, std::nullopt, "m"}};
  const LogEvent stats{LogEvent::WorkerStats{1, 2, 3, 4, 5}};
  std::string without_cut = encode_log_event(access);
  without_cut.pop_back();  // from a writer that sends no cut byte
  for (const LogEvent& before : {cut, log, stats}) {
    for (const auto& [payload, expected] : {std::pair{encode_log_event(access), access}, std::pair{without_cut, access},
                                            std::pair{encode_log_event(log), log},
                                            std::pair{encode_log_event(stats), stats}}) {
      LogEvent slot = before;
      ASSERT_TRUE(decode_log_event(payload, slot));
      EXPECT_EQ(slot, expected);
    }
  }
}

TEST(LogEventCodec, RefusesMalformedRecords) {
  std::string good = encode_log_event(LogEvent{LogEvent::Log{LogLevel::Error, 1, 7, 2, "m"}});
  struct Row {
    const char* what;
    std::string data;
  } rows[] = {
      {"variant 3", std::string("\x03\0\0\0", 4) + good.substr(4)},
      {"level 5", good.substr(0, 4) + std::string("\x05\0\0\0", 4) + good.substr(8)},
      {"tag 2", good.substr(0, 20) + "\x02" + good.substr(21)},
      {"bad utf8", good.substr(0, good.size() - 1) + "\xff"},
      {"truncated", good.substr(0, good.size() - 1)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto d = decode_log_event(r.data);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind(), ServerError::Kind::SerializationError);
  }
}

}  // namespace
}  // namespace mervane

namespace mervane {
namespace {

// Every truncation of a valid record is refused cleanly (but for an access record's optional last
// byte), and every single-byte change either decodes to something that re-encodes consistently or
// is refused: never a crash or overread.
TEST(LogEventCodec, EveryPrefixAndByteFlipIsHandled) {
  LogEvent records[] = {
      LogEvent{LogEvent::Log{LogLevel::Warn, 5, 6, 7, "msg"}},
      LogEvent{LogEvent::Access{1, 2, std::nullopt, "r", "GET", "/", "HTTP/1.0", 200, 3, 4, true}},
      LogEvent{LogEvent::WorkerStats{1, 2, 3, 4, 5}},
  };
  for (const LogEvent& e : records) {
    std::string p = encode_log_event(e);
    const std::size_t optional = std::holds_alternative<LogEvent::Access>(e.data) ? 1 : 0;
    for (std::size_t n = 0; n + optional < p.size(); ++n) EXPECT_FALSE(decode_log_event(p.substr(0, n))) << n;
    for (std::size_t i = 0; i < p.size(); ++i) {
      for (unsigned char v : {0x00, 0x01, 0x7f, 0xff}) {
        std::string m = p;
        m[i] = static_cast<char>(v);
        auto d = decode_log_event(m);
        if (d) EXPECT_EQ(*decode_log_event(encode_log_event(*d)), *d);
      }
    }
  }
}

}  // namespace
}  // namespace mervane
