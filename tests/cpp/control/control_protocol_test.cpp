/*
 * Checks how control requests, responses and subscriptions are turned into payload bytes and back,
 * without sockets or frames. Valid records must survive encoding and decoding unchanged, while
 * hand-built byte strings pin the layout and the error for each kind of damage. The damaged
 * records are assembled with PayloadWriter or literals because the typed records cannot express a
 * bad index or tag.
 */
#include "core/control/control_protocol.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/codec/payload.hpp"

namespace mervane::control {
namespace {

// Starts from an empty string, so the result holds this one record and can be compared byte for
// byte.
std::string encoded(const auto& record) {
  std::string out;
  encode(out, record);
  return out;
}

TEST(ControlProtocol, RequestsRoundTripWithEveryPayloadVariant) {
  // The largest 64-bit count would expose a narrowing on the way, and the path has a two-byte
  // UTF-8 character, so its length in bytes differs from its length in characters.
  const std::vector<ControlRequest> requests = {
      {1, ControlAction::Status, std::nullopt},
      {2, ControlAction::Scale, ScaleToRequest{std::numeric_limits<std::uint64_t>::max()}},
      {3, ControlAction::Restart, RestartWorkerRequest{std::nullopt, true}},
      {4, ControlAction::Restart, RestartWorkerRequest{7, false}},
      {5, ControlAction::Shutdown, ShutdownRequest{false}},
      {6, ControlAction::Reload, ReloadConfigRequest{std::nullopt, true}},
      {7, ControlAction::Reload, ReloadConfigRequest{"/etc/m\xc3\xa9rvane.toml", false}},
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(r.request_id);
    std::string bytes = encoded(r);
    EXPECT_EQ(decode_request(bytes), r);
    // Bytes after the record are ignored.
    EXPECT_EQ(decode_request(bytes + "trailing"), r);
  }
}

// Decoding does not check that the status agrees with the parts present: an Error with a payload
// and an Ok with nothing both come back as they were sent.
TEST(ControlProtocol, ResponsesRoundTripWithEveryPayloadVariant) {
  const std::vector<ControlResponse> responses = {
      ok_response(1, StatusSnapshot{"0.1.0", 42, "127.0.0.1:8000", 2, "sync", "app", "application", 9}),
      ok_response(2, std::vector<WorkerSnapshot>{{0, 100, "running", 0, 5}, {3, std::nullopt, "failed", 10, 0}}),
      ok_response(3, std::vector<WorkerSnapshot>{}),
      ok_response(4, AckPayload{true, "ack"}),
      ok_response(5, ConfigText{"host = \"127.0.0.1\"\n"}),
      ok_response(6, MessageText{"shutdown initiated"}),
      error_response(7, kTimeout, std::string(kTimeoutMessage)),
      // What a faulty server might send: both parts, or neither.
      ControlResponse{8, ControlStatus::Error, MessageText{"x"}, ControlError{"c", "m"}},
      ControlResponse{9, ControlStatus::Ok, std::nullopt, std::nullopt},
  };
  for (const auto& r : responses) {
    SCOPED_TRACE(r.request_id);
    EXPECT_EQ(decode_response(encoded(r)), r);
  }
}

TEST(ControlProtocol, SubscribeRequestWireForm) {
  const ControlSubscribeRequest hello{"tok", std::nullopt};
  // Tag 1 for a token that is present, its length 3 in eight bytes, the text, then tag 0 for the
  // absent second field: 1 + 8 + 3 + 1 = 13 bytes.
  EXPECT_EQ(encoded(hello), std::string("\x01\x03\0\0\0\0\0\0\0tok\x00", 13));
  EXPECT_EQ(decode_subscribe_request(encoded(hello)), hello);
  EXPECT_EQ(decode_subscribe_request(std::string("\0\0", 2)), ControlSubscribeRequest{});
}

struct Refused {
  const char* name;
  std::string bytes;
  std::string text;
};

// Writes request id 1 and the action index, then appends rest as it stands, with no length in
// front. For a request with a payload, rest is the option tag 1, a four-byte variant index and the
// fields of that variant.
std::string request_bytes(std::uint32_t action, std::string rest) {
  codec::PayloadWriter w;
  w.u64(1);
  w.u32(action);
  w.raw(rest);
  return w.take();
}

class ControlRequestRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(ControlRequestRefused, WithThePayloadCodecsText) {
  auto r = decode_request(GetParam().bytes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ServerError::Kind::SerializationError);
  EXPECT_EQ(r.error().text(), GetParam().text);
}

// Each record is sound up to the damaged spot, so the expected text shows which check stopped it.
// In path_not_utf8, 01 marks a payload, 03 00 00 00 selects its variant, 01 marks a path, eight
// bytes give its length as 1, and ff is the text that fails. Literals with zero bytes carry an
// explicit size, or they would be cut at the first zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlRequestRefused,
    ::testing::Values(
        Refused{"action_index_7", request_bytes(7, std::string("\0", 1)), "invalid variant index 7, expected below 7"},
        Refused{"option_tag_2", request_bytes(0, "\x02"), "invalid option tag 2, expected 0 or 1"},
        Refused{"payload_index_4", request_bytes(4, std::string("\x01\x04\0\0\0", 5)),
                "invalid variant index 4, expected below 4"},
        Refused{"boolean_byte_2", request_bytes(6, std::string("\x01\x02\0\0\0\x02", 6)),
                "invalid boolean byte 2, expected 0 or 1"},
        Refused{"cut_short", request_bytes(4, std::string("\x01\0\0\0\0\x05", 6)), "unexpected end of file"},
        Refused{"path_not_utf8", request_bytes(2, std::string("\x01\x03\0\0\0\x01\x01\0\0\0\0\0\0\0\xff\x01", 16)),
                "invalid UTF-8 in string"},
        Refused{"empty", "", "unexpected end of file"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ControlProtocol, ResponseWithBadStatusOrPayloadIndexDoesNotDecode) {
  codec::PayloadWriter w;
  w.u64(1);
  // Status index 2 is refused; both optional parts are absent, so nothing else in this record can
  // be the cause.
  w.u32(2);
  w.none();
  w.none();
  EXPECT_FALSE(decode_response(w.take()).has_value());
  codec::PayloadWriter p;
  p.u64(1);
  p.u32(0);
  p.some();
  p.u32(5);
  EXPECT_FALSE(decode_response(p.take()).has_value());
}

TEST(ControlProtocol, HostileWorkerCountReservesNothingBeyondTheBytes) {
  // A few bytes claiming 2^60 rows: refused as cut short, with no huge reservation on the way
  // (the sanitizer build would fail an allocation of that size).
  codec::PayloadWriter w;
  w.u64(1);
  w.u32(0);
  w.some();
  w.u32(1);
  // The count is followed by four bytes, less than a single row, so decoding must run out of input
  // in the first row.
  w.u64(std::uint64_t{1} << 60);
  w.u32(0);
  auto r = decode_response(w.take());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "unexpected end of file");
}

}  // namespace
}  // namespace mervane::control
