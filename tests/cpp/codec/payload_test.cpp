/*
 * Pins the byte format that PayloadWriter produces and PayloadReader takes apart. Nothing in the
 * checked bytes names a field or its type, so reads must repeat the types and order of the writes.
 * Refused inputs must give a SerializationError with a fixed text and leave the reader where it
 * was.
 */
#include "core/codec/payload.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace mervane::codec {
namespace {

TEST(Payload, RoundTripsEveryKindLittleEndian) {
  PayloadWriter w;
  w.u8(0xab);
  w.u16(0x1234);
  w.u32(0xdeadbeef);
  w.u64(std::numeric_limits<std::uint64_t>::max());
  w.i64(-2);
  w.f64(-1.5);
  w.boolean(true);
  w.none();
  w.some();
  w.u32(9);
  w.variant(3);
  w.str("h\xc3\xa9");
  w.bytes(std::string("\xff\x00", 2));
  w.seq_len(2);
  std::string data = w.take();
  // The u8 fills byte 0, so the u16 sits at bytes 1 and 2 and the u32 at 3 to 6, low byte first:
  // 0x1234 becomes 34 12.
  EXPECT_EQ(data.substr(1, 2), "\x34\x12");
  EXPECT_EQ(data.substr(3, 4), "\xef\xbe\xad\xde");

  PayloadReader r(data);
  EXPECT_EQ(*r.u8(), 0xab);
  EXPECT_EQ(*r.u16(), 0x1234);
  EXPECT_EQ(*r.u32(), 0xdeadbeefu);
  EXPECT_EQ(*r.u64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(*r.i64(), -2);
  EXPECT_EQ(*r.f64(), -1.5);
  EXPECT_TRUE(*r.boolean());
  EXPECT_FALSE(*r.option_tag());
  EXPECT_TRUE(*r.option_tag());
  EXPECT_EQ(*r.u32(), 9u);
  // The argument is an exclusive bound: index 3 passes with 4 here and is refused with 3 in the
  // variant_3 row.
  EXPECT_EQ(*r.variant(4), 3u);
  EXPECT_EQ(*r.str(), "h\xc3\xa9");
  EXPECT_EQ(*r.bytes(), std::string("\xff\x00", 2));
  EXPECT_EQ(*r.seq_len(), 2u);
  EXPECT_EQ(r.remaining(), 0u);
}

struct BadCase {
  const char* name;
  std::string data;
  int op;  // 0 str, 1 boolean, 2 option_tag, 3 variant(3), 4 u64, 5 u32, 6 u16
  std::string text;
};

class PayloadRefuses : public ::testing::TestWithParam<BadCase> {};

TEST_P(PayloadRefuses, WithItsTextAndKeepsPosition) {
  const BadCase& c = GetParam();
  PayloadReader r(c.data);
  // Folds reads of different types into one Result<int>, so one set of checks serves all rows. A
  // returned 0 means the read succeeded, which fails the test; op 4 lands in default.
  Result<int> got = [&]() -> Result<int> {
    switch (c.op) {
      case 0: { auto v = r.str(); if (!v) return fail(v.error()); return 0; }
      case 1: { auto v = r.boolean(); if (!v) return fail(v.error()); return 0; }
      case 2: { auto v = r.option_tag(); if (!v) return fail(v.error()); return 0; }
      case 3: { auto v = r.variant(3); if (!v) return fail(v.error()); return 0; }
      case 5: { auto v = r.u32(); if (!v) return fail(v.error()); return 0; }
      case 6: { auto v = r.u16(); if (!v) return fail(v.error()); return 0; }
      default: { auto v = r.u64(); if (!v) return fail(v.error()); return 0; }
    }
  }();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ServerError::Kind::SerializationError);
  EXPECT_EQ(got.error().text(), c.text);
  // For a string this also covers the eight length bytes: even when they decode well, a refusal
  // must leave the position at 0, not 8.
  EXPECT_EQ(r.position(), 0u);
}

std::string le64(std::uint64_t v) {
  PayloadWriter w;
  w.u64(v);
  return w.take();
}

// In huge_length, a bounds check that added the length to the position would wrap: 8 + (2^64 - 1)
// gives 7, which lies within the 11 bytes present. The literal in bad_utf8_in_ascii is split
// because the hex escape would otherwise swallow the d, e and f after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, PayloadRefuses,
    ::testing::Values(
        BadCase{"short_int", "\x01\x02", 4, "unexpected end of file"},
        BadCase{"short_u32", "\x01\x02\x03", 5, "unexpected end of file"},
        BadCase{"short_u16", "\x01", 6, "unexpected end of file"},
        BadCase{"empty_bool", "", 1, "unexpected end of file"},
        BadCase{"bool_2", "\x02", 1, "invalid boolean byte 2, expected 0 or 1"},
        BadCase{"tag_2", "\x02", 2, "invalid option tag 2, expected 0 or 1"},
        BadCase{"variant_3", std::string("\x03\0\0\0", 4), 3, "invalid variant index 3, expected below 3"},
        // A hostile length must fail before anything is allocated for it.
        BadCase{"huge_length", le64(std::numeric_limits<std::uint64_t>::max()) + "abc", 0,
                "unexpected end of file"},
        BadCase{"length_past_end", le64(4) + "abc", 0, "unexpected end of file"},
        BadCase{"bad_utf8", le64(2) + "\xc3\x28", 0, "invalid UTF-8 in string"},
        // ASCII is checked eight bytes at a time: a bad byte after such a run, or inside one.
        BadCase{"bad_utf8_after_ascii", le64(11) + "abcdefgh\xc3\x28x", 0, "invalid UTF-8 in string"},
        BadCase{"bad_utf8_in_ascii", le64(16) + "abcdefghabc\xff" "defg", 0, "invalid UTF-8 in string"},
        BadCase{"cut_utf8_at_end", le64(9) + "abcdefgh\xc3", 0, "invalid UTF-8 in string"}),
    [](const auto& info) { return std::string(info.param.name); });

// Multi-byte characters anywhere around the eight-byte ASCII runs read back unchanged.
TEST(Payload, TextAroundAsciiRunsReadsBack) {
  // In the first text the two-byte character covers bytes 7 and 8, so it straddles the eight-byte
  // boundary.
  for (std::string text : {"abcdefg\xc3\xa9", "\xf0\x9f\x98\x80" "abcdefgh", "abcdefgh\xe2\x82\xac" "abcdefghi",
                           "abcdefghijklmnop"}) {
    PayloadWriter w;
    w.str(text);
    std::string data = w.take();
    PayloadReader r(data);
    auto got = r.str();
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, text);
  }
}

TEST(Payload, ReserveHintIsBoundedByBytesPresent) {
  // The count claims 2^40 elements but only 100 bytes follow. At 10 bytes each that leaves room
  // for 10, so the hint is 10; a count of 3 is already smaller and stays 3.
  std::string data = le64(1ull << 40) + std::string(100, '\0');
  PayloadReader r(data);
  std::uint64_t n = *r.seq_len();
  EXPECT_EQ(r.reserve_hint(n, 10), 10u);
  EXPECT_EQ(r.reserve_hint(3, 10), 3u);
}

TEST(Payload, WriterAppendsToCallerBuffer) {
  std::string frame = "HDR";
  // The writer works on the caller's string itself, so the header stays in front, and take() has
  // nothing of its own to hand over.
  PayloadWriter w(frame);
  w.u16(1);
  EXPECT_EQ(frame, std::string("HDR\x01\x00", 5));
  EXPECT_TRUE(w.take().empty());
}

}  // namespace
}  // namespace mervane::codec
