// Time stamps and the access-line template.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "core/logging/access_log_format.hpp"
#include "core/logging/log_time.hpp"
#include "logging/logging_test_support.hpp"

namespace mervane {
namespace {

using testing_support::ScopedTz;

// One case: the time is formatted under the `tz` zone and must equal `expected` exactly.
struct TimestampRow {
  const char* name;
  const char* tz;
  // Milliseconds since the epoch, unsigned; the row with ~0 shows that the top of the range is
  // read as a negative time.
  std::uint64_t millis;
  const char* expected;
};

class TimestampTest : public ::testing::TestWithParam<TimestampRow> {};

TEST_P(TimestampTest, FormatsLocalTime) {
  const auto& row = GetParam();
  // The zone has to be set before the call and stay set through it; the destructor puts the
  // previous TZ back, so that one row's zone does not leak into the next.
  ScopedTz tz(row.tz);
  EXPECT_EQ(format_log_timestamp(row.millis), row.expected);
}

// "EST5" is a POSIX zone rule, five hours behind UTC without daylight saving, so the result needs
// no zone database: time 0 becomes 19:00 of the day before.
INSTANTIATE_TEST_SUITE_P(
    Rows, TimestampTest,
    ::testing::Values(
        TimestampRow{"Epoch", "UTC", 0, "1970-01-01 00:00:00.000"},
        TimestampRow{"PaddedMillis", "UTC", 1772373909042ull, "2026-03-01 14:05:09.042"},
        // 2^64 - 1 reads as one millisecond before the epoch: floor division, not truncation.
        TimestampRow{"BeforeEpoch", "UTC", ~0ull, "1969-12-31 23:59:59.999"},
        TimestampRow{"OtherZone", "EST5", 0, "1969-12-31 19:00:00.000"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TimestampCacheTest, FollowsSecondsAndZoneInBursts) {
  ScopedTz tz("UTC");
  LogTimestampCache cache;
  std::string out;
  // The steps cover a change of second (999 to 1000), a second call within one second (1000 to
  // 1001), a step backwards (1001 to 999) and a change of minute. A cache that compared only for
  // later times would print the wrong second for the second 999.
  for (std::uint64_t ms : {999ull, 1000ull, 1001ull, 999ull, 60000ull}) {
    cache.append(out, ms);
    out.push_back('|');
  }
  EXPECT_EQ(out,
            "1970-01-01 00:00:00.999|1970-01-01 00:00:01.000|1970-01-01 00:00:01.001|"
            "1970-01-01 00:00:00.999|1970-01-01 00:01:00.000|");
}

TEST(TimestampCacheTest, UnrepresentableTimeBecomesNow) {
  ScopedTz tz("UTC");
  // 2^63 - 1 milliseconds is some 292 million years away: no calendar year fits.
  std::string text = format_log_timestamp(0x7fffffffffffffffull);
  ASSERT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})"))) << text;
  // Four-digit years sort as text in the same order as numbers, so a string comparison is enough.
  // The exact time cannot be known, only that it is a recent one.
  EXPECT_GE(text.substr(0, 4), "2025");
}

struct FormatRow {
  const char* name;
  const char* format;
  // The one request field that differs between rows; the test fixes the others.
  const char* uri;
  const char* expected;
};

class AccessFormatTest : public ::testing::TestWithParam<FormatRow> {};

TEST_P(AccessFormatTest, Renders) {
  const auto& row = GetParam();
  ScopedTz tz("UTC");
  AccessLogFormat format(row.format);
  // 1042 ms is 1.042 s after the epoch, which the rows with %(t)s show as 00:00:01.042.
  AccessLineFields f{.ts_millis = 1042, .remote = "127.0.0.1", .method = "GET", .uri = row.uri,
                     .version = "HTTP/1.1", .status = 200, .size = 5};
  LogTimestampCache clock;
  // Text already in the buffer must survive: `append` adds to it and does not replace it.
  std::string out = "prefix:";
  format.append(out, f, clock);
  EXPECT_EQ(out, std::string("prefix:") + row.expected);
}

// In "OtherPercentForms" an unknown name, a missing final "s" and a lone percent sign stay as
// text. In `%(%(h)s)s` the outer form does not match, yet the placeholder inside it is still
// found, which leaves `%(` and `)s` around the address.
INSTANTIATE_TEST_SUITE_P(
    Rows, AccessFormatTest,
    ::testing::Values(
        FormatRow{"Default", R"(%(h)s %(l)s %(u)s %(t)s "%(r)s" %(s)s %(b)s)", "/x",
                  R"(127.0.0.1 - - 1970-01-01 00:00:01.042 "GET /x HTTP/1.1" 200 5)"},
        FormatRow{"Repeated", "%(s)s/%(s)s %(b)s%(b)s", "/", "200/200 55"},
        FormatRow{"NoPlaceholders", "fixed line", "/", "fixed line"},
        FormatRow{"Empty", "", "/", ""},
        FormatRow{"OtherPercentForms", "%(x)s %(h) %s 100% %(%(h)s)s %(b)s%", "/",
                  "%(x)s %(h) %s 100% %(127.0.0.1)s 5%"},
        // Request text is never substituted again, whatever placeholders it contains.
        FormatRow{"TargetKeepsPlaceholders", "%(r)s %(s)s", "/a?%(s)s&%(b)s&%(h)s&%(t)s",
                  "GET /a?%(s)s&%(b)s&%(h)s&%(t)s HTTP/1.1 200"}),
    [](const auto& info) { return std::string(info.param.name); });

// A line is bounded before it is written: every field at its widest, repeated, into an empty
// buffer (where a short bound would write past the room, which the sanitizers see).
TEST(AccessFormatWidest, EveryFieldRepeatedAtItsWidest) {
  ScopedTz tz("UTC");
  AccessLogFormat format("%(h)s%(h)s%(t)s%(t)s%(r)s%(r)s%(s)s%(s)s%(b)s%(b)s");
  // At 45 characters this is the longest text form of an IPv6 address, six groups followed by a
  // dotted IPv4 part.
  const std::string remote = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255";
  const std::string uri(1000, 'u');
  // 65535 takes five digits, the most for a 16-bit number, and UINT64_MAX takes twenty, the most
  // for a 64-bit one.
  AccessLineFields f{.ts_millis = 1042, .remote = remote, .method = "OPTIONS", .uri = uri,
                     .version = "HTTP/1.1", .status = 65535, .size = UINT64_MAX};
  LogTimestampCache clock;
  std::string out;
  format.append(out, f, clock);
  const std::string request = "OPTIONS " + uri + " HTTP/1.1";
  const std::string stamp = "1970-01-01 00:00:01.042";
  EXPECT_EQ(out, remote + remote + stamp + stamp + request + request + "6553565535" + "18446744073709551615" +
                     "18446744073709551615");
}

}  // namespace
}  // namespace mervane
