// Event-bus payloads and the server's frame reader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/codec/payload.hpp"
#include "core/codec/socket_frame.hpp"
#include "core/logging/plugin_event.hpp"

namespace mervane {
namespace {

// The reference encoding that the tests below compare sizes and bytes against.
std::string encode(const PluginEvent& e) {
  codec::PayloadWriter w;
  encode_plugin_event(e, w);
  return w.take();
}

// Every optional field is set. pid, active_connections, cpu_percent and mem_bytes add 28 bytes, so
// this row takes 81 where a row with only an id takes 53.
PluginWorkerRow full_row() {
  return {.id = 3,
          .pid = 4242,
          .active = true,
          .restarts = 1,
          .uptime_secs = 9,
          .req_total = 100,
          .rps = 11.5,
          .success_rate = 0.9,
          .error_rate = 0.1,
          .active_connections = 2,
          .cpu_percent = 12.5,
          .mem_bytes = 1 << 20};
}

// Mixes set and unset optional fields, and a full row with a nearly empty one, so that both forms
// of a field go through the size count and the round trip.
PluginMetricsEvent sample_metrics() {
  PluginMetricsEvent m;
  m.uptime_secs = 5;
  m.total_requests = 10;
  m.requests_per_second = 2.0;
  m.p50_response_time_micros = 200;
  m.backlog = 7;
  m.error_rate = 0.1;
  m.top_errors = std::vector<PluginTopError>{{"4xx", 1}};
  m.workers = std::vector<PluginWorkerRow>{full_row(), PluginWorkerRow{.id = 4}};
  return m;
}

struct SizeRow {
  const char* name;
  PluginEvent event;
  // Written as the fixed part plus the text lengths, counted by hand, so that the encoder and the
  // size function are each checked against a third figure.
  std::size_t size;
};

class EventSizeTest : public ::testing::TestWithParam<SizeRow> {};

// The server allocates each frame at the computed size: it must be the encoded size exactly, and
// every event must decode back to itself.
TEST_P(EventSizeTest, ComputedSizeIsEncodedSizeAndRoundTrips) {
  const auto& row = GetParam();
  std::string bytes = encode(row.event);
  EXPECT_EQ(bytes.size(), row.size);
  EXPECT_EQ(encoded_size(row.event), row.size);
  auto back = decode_plugin_event(bytes);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, row.event);
}

// A worker id adds 4 bytes to a log event, 29 to 33. Empty metrics end with two tag bytes for the
// absent lists, hence 150 + 2. A list that is present takes 1 tag byte and 8 for its count, and a
// top error 8 for the text length, 3 for "4xx" and 8 for its count.
INSTANTIATE_TEST_SUITE_P(
    Events, EventSizeTest,
    ::testing::Values(SizeRow{"LogFromMaster", PluginLogEvent{.message = "hello"}, 29 + 5},
                      SizeRow{"LogFromWorker", PluginLogEvent{.worker_id = 3, .message = "hello"}, 33 + 5},
                      SizeRow{"Access", PluginAccessEvent{.remote = "1.2.3.4", .method = "GET", .uri = "/x", .version = "HTTP/1.1"},
                              62 + 7 + 3 + 2 + 8},
                      SizeRow{"EmptyMetrics", PluginMetricsEvent{}, 150 + 2},
                      // 150 + p50 8 + backlog 4 + error_rate 8 + top errors (9 + 16 + 3) + workers
                      // (9 + 81 + 53).
                      SizeRow{"FullMetrics", sample_metrics(), 150 + 8 + 4 + 8 + 28 + 143}),
    [](const auto& info) { return std::string(info.param.name); });

// A record can be encoded without building an event first; the bytes must equal those of the
// matching event, or subscribers would see two formats.
TEST(PluginEventTest, RecordsEncodeAsTheirEvents) {
  LogEvent::Log log{.level = LogLevel::Warn, .ts_millis = 77, .pid = 9, .worker_id = 2, .message = "m"};
  LogEvent::Access access{.ts_millis = 5, .pid = 9, .worker_id = 1, .remote = "r", .method = "GET", .uri = "/",
                          .version = "HTTP/1.0", .status = 404, .size = 3, .duration_micros = 11};
  codec::PayloadWriter w1, w2;
  encode_as_plugin_event(log, w1);
  encode_as_plugin_event(access, w2);
  EXPECT_EQ(w1.take(), encode(PluginLogEvent{77, LogLevel::Warn, 9, 2, "m"}));
  // The access event carries neither the pid nor the worker id of the record, so neither shows up
  // in the bytes or the size.
  EXPECT_EQ(w2.take(), encode(PluginAccessEvent{5, "r", "GET", "/", "HTTP/1.0", 404, 3, 11}));
  EXPECT_EQ(encoded_event_size(log), 33u + 1);
  EXPECT_EQ(encoded_event_size(access), 62u + 1 + 3 + 1 + 8);
}

// Bits above the lowest three are dropped before the test for zero: 8 becomes 0 and so reads as 7,
// while 9 keeps its lowest bit and gives 1.
TEST(PluginEventTest, EffectiveMaskKeepsThreeBitsAndReadsNoneAsAll) {
  EXPECT_EQ(effective_filter_mask(0), 7);
  EXPECT_EQ(effective_filter_mask(8), 7);
  EXPECT_EQ(effective_filter_mask(9), 1);
  EXPECT_EQ(effective_filter_mask(6), 6);
}

TEST(PluginEventTest, SubscribedReplyIsEighteenBytes) {
  std::string bytes = encode_subscribed({.filter_mask = 6});
  // One byte of version, one of mask, then two little-endian 64-bit numbers, 15 and 45 (0x2d), of
  // which the second is the heartbeat timeout.
  EXPECT_EQ(bytes, std::string("\x01\x06", 2) + std::string("\x0f\0\0\0\0\0\0\0", 8) + std::string("\x2d\0\0\0\0\0\0\0", 8));
  // One byte short of 18 is refused, while the two extra bytes further down are ignored.
  EXPECT_FALSE(decode_subscribed_reply(bytes.substr(0, 17)));
  bytes[0] = 2;  // no value is checked
  auto reply = decode_subscribed_reply(bytes + "xy");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->version, 2);
  EXPECT_EQ(reply->heartbeat_timeout_secs, 45u);
}

TEST(PluginEventTest, SubscribeRequestIgnoresTrailingBytesButNotACutField) {
  PluginSubscribeRequest request{.filter_mask = 2, .auth_token = "t", .client_name = std::nullopt};
  std::string bytes = encode_subscribe_request(request);
  // Bytes after the last field are ignored, so a request with something appended still decodes to
  // the same values.
  EXPECT_EQ(decode_subscribe_request(bytes + "extra"), request);
  EXPECT_FALSE(decode_subscribe_request(bytes.substr(0, bytes.size() - 2)));
}

struct DecodeErrorRow {
  const char* name;
  std::string payload;
  const char* error;
};

// The lists come last in a metrics event, so a row can append its own list bytes here and reach
// the list decoder with everything before it valid.
std::string metrics_up_to_lists() {
  std::string bytes = encode(PluginMetricsEvent{});
  return bytes.substr(0, bytes.size() - 2);  // without the two absent-list tags
}

// Builds the 8-byte counts and text lengths that the hand-made payloads need.
std::string u64le(std::uint64_t v) {
  codec::PayloadWriter w;
  w.u64(v);
  return w.take();
}

class EventDecodeErrorTest : public ::testing::TestWithParam<DecodeErrorRow> {};

TEST_P(EventDecodeErrorTest, Refuses) {
  auto r = decode_plugin_event(GetParam().payload);
  ASSERT_FALSE(r);
  // The exact text is compared, which shows that the intended check refused the payload and not an
  // earlier one.
  EXPECT_EQ(r.error().text(), GetParam().error);
}

// In "LevelFive" offset 12 is the low byte of the level, after 4 bytes of variant and 8 of time.
// "RowActiveTwo" has no top errors, one row with id 1 and no pid, and then 2 as its `active` byte.
// "CutShort" ends after the variant, the time and the length of an empty remote, where the next
// field is missing.
INSTANTIATE_TEST_SUITE_P(
    Payloads, EventDecodeErrorTest,
    ::testing::Values(
        DecodeErrorRow{"VariantThree", std::string("\x03\0\0\0", 4), "invalid variant index 3, expected below 3"},
        DecodeErrorRow{"LevelFive", encode(PluginLogEvent{}).replace(12, 1, "\x05"),
                       "invalid variant index 5, expected below 5"},
        DecodeErrorRow{"TopErrorsTagTwo", metrics_up_to_lists() + "\x02", "invalid option tag 2, expected 0 or 1"},
        // A count of 2^40 must not be trusted for the reservation; the data simply runs out.
        DecodeErrorRow{"HugeTopErrorCount",
                       metrics_up_to_lists() + "\x01" + u64le(1ull << 40) + u64le(3) + "4xx" + u64le(1) + u64le(3) +
                           "5xx" + u64le(2),
                       "unexpected end of file"},
        DecodeErrorRow{"RowActiveTwo",
                       metrics_up_to_lists() + std::string("\0\x01", 2) + u64le(1) + std::string("\x01\0\0\0\0\x02", 6),
                       "invalid boolean byte 2, expected 0 or 1"},
        DecodeErrorRow{"CutShort", encode(PluginAccessEvent{}).substr(0, 20), "unexpected end of file"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PluginEventTest, EmptyListIsNotAnAbsentList) {
  PluginMetricsEvent m;
  m.top_errors = std::vector<PluginTopError>{};
  auto back = decode_plugin_event(encode(m));
  ASSERT_TRUE(back);
  const auto& got = std::get<PluginMetricsEvent>(*back);
  // The list itself must be present; only then does its being empty mean anything.
  ASSERT_TRUE(got.top_errors);
  EXPECT_TRUE(got.top_errors->empty());
  EXPECT_FALSE(got.workers);
}

// ---- the frame reader ------------------------------------------------------------------------------

std::string frame(std::uint8_t type, std::string_view payload, std::string_view magic = kPluginMagic) {
  std::string out;
  codec::append_frame_header(out, magic, type, static_cast<std::uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

// Feeds `bytes` `step` bytes at a time; returns the frames as "type:payload" and any error text.
std::vector<std::string> read_frames(std::string_view bytes, std::size_t step) {
  PluginFrameReader reader;
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    // One commit can complete several frames, so the reader is drained until it asks for more
    // before any new bytes go in.
    for (;;) {
      auto next = reader.next();
      if (next.status == PluginFrameReader::Status::NeedMore) break;
      if (next.status == PluginFrameReader::Status::Invalid) {
        out.push_back(next.error->text());
        // The first bad header ends the reading, but the frames before it have been returned
        // already, as the "TypeSeven" row expects.
        return out;
      }
      out.push_back(std::to_string(static_cast<int>(next.frame.type)) + ":" + std::string(next.frame.payload));
    }
    // Input that ends inside a frame gives no entry for it and no error.
    if (pos == bytes.size()) return out;
    auto room = reader.prepare();
    // The reader decides how much room it offers, so a feed can be smaller than `step`; `commit`
    // then tells it how many bytes were really filled.
    std::size_t n = std::min({room.size(), step, bytes.size() - pos});
    std::memcpy(room.data(), bytes.data() + pos, n);
    reader.commit(n);
    pos += n;
  }
}

struct ReaderRow {
  const char* name;
  std::string bytes;
  std::vector<std::string> frames;
};

class FrameReaderTest : public ::testing::TestWithParam<ReaderRow> {};

TEST_P(FrameReaderTest, WholeAndByteByByte) {
  // Steps of 1 and 5 split both header and payload across feeds; the last step is longer than the
  // input and offers it all at once, as far as the room allows.
  for (std::size_t step : {std::size_t{1}, std::size_t{5}, GetParam().bytes.size() + 1}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(read_frames(GetParam().bytes, step), GetParam().frames);
  }
}

std::string with_reserved(std::string f) {
  // Bytes 6 and 7 of the header are reserved, and values in them must not make a frame invalid.
  f[6] = 'x';
  f[7] = 'y';
  return f;
}

// "OverOneMiB" puts the little-endian length 0x100001, one more than 1 MiB, at offset 8 with no
// payload behind it: the header alone must be refused, before any wait for the data.
INSTANTIATE_TEST_SUITE_P(
    Headers, FrameReaderTest,
    ::testing::Values(
        ReaderRow{"TwoFrames", frame(5, "12345678") + frame(6, ""), {"5:12345678", "6:"}},
        ReaderRow{"ReservedIgnored", with_reserved(frame(1, "ab")), {"1:ab"}},
        ReaderRow{"ServerTypesPass", frame(2, "") + frame(3, "") + frame(4, ""), {"2:", "3:", "4:"}},
        ReaderRow{"BadMagic", frame(5, "", "MRVC"), {"Invalid plugin frame magic"}},
        ReaderRow{"BadVersion", frame(5, "").replace(4, 1, "\x02"), {"Unsupported plugin protocol version"}},
        ReaderRow{"TypeZero", frame(0, ""), {"Unknown plugin frame type"}},
        ReaderRow{"TypeSeven", frame(6, "") + frame(7, ""), {"6:", "Unknown plugin frame type"}},
        ReaderRow{"OverOneMiB", frame(1, "").replace(8, 4, std::string("\x01\x00\x10\x00", 4)), {"Plugin frame payload too large"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PluginFrameReaderTest, AcceptsExactlyOneMiB) {
  std::string payload(codec::kMaxFramePayload, 'p');
  // Fed at most 100000 bytes at a time, the frame needs at least eleven feeds, so the reader has
  // to keep a growing partial payload.
  auto frames = read_frames(frame(1, payload), 100000);
  ASSERT_EQ(frames.size(), 1u);
  // The 2 is for the "1:" that `read_frames` puts before the payload.
  EXPECT_EQ(frames[0].size(), 2 + payload.size());
}

}  // namespace
}  // namespace mervane
