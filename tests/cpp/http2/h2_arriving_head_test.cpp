// A request head that is still arriving: where the session sees a header block begin and end
// across the reads of a connection, which streams count as at work meanwhile, and what a
// graceful shut-down does with the block (dropped at a stop, taken at a replacement).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "http2/h2_test_conn.hpp"

namespace mervane::h2 {
namespace {

using namespace wire;

Fields get_root(std::string path = "/") {
  return {{":method", "GET"}, {":scheme", "http"}, {":path", std::move(path)}, {":authority", "a"}};
}

// Bytes fed before the block, and the block's frames. The session knows that a block has begun
// once its first frame's header is whole, and that it has ended once its last frame is.
struct SplitRow {
  const char* id;
  std::function<std::string(Hpack&)> before;
  std::function<std::string(Hpack&)> block;
};

class HeadSplit : public ::testing::TestWithParam<SplitRow> {};

TEST_P(HeadSplit, ArrivesFromItsFirstFrameHeaderUntilItsLastFrameIsWhole) {
  Hpack probe;  // the block's size after what comes before it
  (void)GetParam().before(probe);
  const std::size_t size = GetParam().block(probe).size();
  for (std::size_t split = 0; split <= size; ++split) {
    SCOPED_TRACE("split at " + std::to_string(split));
    Conn c;
    Hpack h;  // the same encoder state for every split
    c.feed(GetParam().before(h));
    const std::string block = GetParam().block(h);
    c.feed(block.substr(0, split));
    EXPECT_EQ(c.session->head_arriving(), split >= 9 && split < size);
    c.feed(block.substr(split));
    EXPECT_FALSE(c.session->head_arriving());
    EXPECT_EQ(find_frame(c.drain(), NGHTTP2_GOAWAY), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HeadSplit,
    ::testing::Values(
        SplitRow{"one_headers_frame", [](Hpack&) { return std::string(); },
                 [](Hpack& h) { return headers(1, h.encode(get_root()), true); }},
        SplitRow{"headers_then_continuations",
                 [](Hpack&) { return std::string(); },
                 [](Hpack& h) {
                   const std::string b = h.encode(get_root());
                   return headers(1, b.substr(0, 2), true, false) + continuation(1, b.substr(2, 2), false) +
                          continuation(1, b.substr(4), true);
                 }},
        SplitRow{"ended_by_an_empty_continuation", [](Hpack&) { return std::string(); },
                 [](Hpack& h) { return headers(1, h.encode(get_root()), true, false) + continuation(1, "", true); }},
        SplitRow{"trailers_after_a_body",
                 [](Hpack& h) {
                   return headers(1, h.encode({{":method", "POST"}, {":scheme", "http"}, {":path", "/"},
                                               {":authority", "a"}}),
                                  false) +
                          data(1, "abc", false);
                 },
                 [](Hpack& h) {
                   const std::string b = h.encode({{"x-trailer", "1"}});
                   return headers(1, b.substr(0, 1), true, false) + continuation(1, b.substr(1), true);
                 }}),
    [](const auto& info) { return std::string(info.param.id); });

TEST(H2ArrivingHeadTest, ANewStreamWhoseHeadArrivesIsNotAtWork) {
  Conn c;
  Hpack h;
  const std::string one = h.encode(get_root());
  c.feed(headers(1, one.substr(0, 3), true, false));
  EXPECT_EQ(c.session->occupied_streams(), 1u);
  EXPECT_EQ(c.session->busy_streams(), 0u);
  c.feed(continuation(1, one.substr(3), true));
  EXPECT_EQ(c.session->busy_streams(), 1u);
  ASSERT_EQ(c.served().size(), 1u);

  // Beside a request at work, only that one counts; trailers arriving count their stream.
  const std::string three = h.encode(get_root("/3"));
  c.feed(headers(3, three.substr(0, 3), true, false));
  EXPECT_EQ(c.session->busy_streams(), 1u);
  c.feed(continuation(3, three.substr(3), true));
  EXPECT_EQ(c.session->busy_streams(), 2u);
  Conn t;
  Hpack th;
  t.feed(headers(1, th.encode({{":method", "POST"}, {":scheme", "http"}, {":path", "/"}, {":authority", "a"}}),
                 false));
  t.feed(headers(1, th.encode({{"x-trailer", "1"}}), true, false));
  EXPECT_TRUE(t.session->head_arriving());
  EXPECT_EQ(t.session->busy_streams(), 1u);
}

// One GOAWAY's last stream id and code, or nothing.
struct Goaway {
  std::int32_t last;
  std::uint32_t code;
  bool operator==(const Goaway&) const = default;
};

std::vector<Goaway> goaways(const std::vector<Frame>& frames) {
  std::vector<Goaway> out;
  for (const Frame& f : frames)
    if (f.type == NGHTTP2_GOAWAY && f.payload.size() >= 8) {
      const auto* p = reinterpret_cast<const unsigned char*>(f.payload.data());
      out.push_back({static_cast<std::int32_t>(((std::uint32_t{p[0]} & 0x7f) << 24) | (std::uint32_t{p[1]} << 16) |
                                               (std::uint32_t{p[2]} << 8) | p[3]),
                     f.code()});
    }
  return out;
}

// The shut-downs a worker makes, in order (true: at a stop, which drops a head still arriving;
// false: at a replacement, which takes it), with stream 1 answered at work and stream 3's head
// arriving; then the rest of that head comes.
struct ShutDownRow {
  const char* id;
  std::vector<bool> drops;
  std::vector<Goaway> sent;
  bool three_served;
};

class ShutDownWithAHeadArriving : public ::testing::TestWithParam<ShutDownRow> {};

TEST_P(ShutDownWithAHeadArriving, NamesTheLastWholeHeadWhenItDropsTheBlock) {
  const ShutDownRow& row = GetParam();
  Conn c;
  Hpack h;
  c.feed(headers(1, h.encode(get_root()), true));
  ASSERT_EQ(c.served().size(), 1u);
  const std::string three = h.encode(get_root("/3"));
  c.feed(headers(3, three.substr(0, 3), true, false));
  std::vector<Goaway> sent;
  for (bool drop : row.drops) {
    c.session->shut_down_gracefully(drop);
    auto more = goaways(c.drain());
    sent.insert(sent.end(), more.begin(), more.end());
  }
  EXPECT_EQ(sent, row.sent);
  // A dropped stream is closed unprocessed as the GOAWAY goes out; stream 1 goes on.
  EXPECT_TRUE(c.session->want_read());
  c.feed(continuation(3, three.substr(3), true));
  EXPECT_EQ(c.served().size(), row.three_served ? 1u : 0u);
  EXPECT_TRUE(goaways(c.drain()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ShutDownWithAHeadArriving,
    ::testing::Values(ShutDownRow{"stop", {true}, {{1, NGHTTP2_NO_ERROR}}, false},
                      ShutDownRow{"replacement", {false}, {{3, NGHTTP2_NO_ERROR}}, true},
                      ShutDownRow{"replacement_then_stop", {false, true}, {{3, NGHTTP2_NO_ERROR}, {1, NGHTTP2_NO_ERROR}},
                                  false},
                      ShutDownRow{"stop_twice", {true, true, false}, {{1, NGHTTP2_NO_ERROR}}, false}),
    [](const auto& info) { return std::string(info.param.id); });

TEST(H2ArrivingHeadTest, AConnectionWhoseOnlyWorkIsAHeadArrivingEndsWhenItIsDropped) {
  Conn c;
  Hpack h;
  c.feed(headers(1, h.encode(get_root()).substr(0, 3), true, false));
  c.session->shut_down_gracefully(true);
  EXPECT_EQ(goaways(c.drain()), (std::vector<Goaway>{{0, NGHTTP2_NO_ERROR}}));
  EXPECT_FALSE(c.session->want_read());
  EXPECT_EQ(c.session->occupied_streams(), 0u);
}

TEST(H2ArrivingHeadTest, TrailersArrivingAtAStopResetTheirStream) {
  Conn c;
  Hpack h;
  c.feed(headers(1, h.encode({{":method", "POST"}, {":scheme", "http"}, {":path", "/"}, {":authority", "a"}}), false));
  c.feed(data(1, "abc", false) + headers(1, h.encode({{"x-trailer", "1"}}), true, false));
  c.session->shut_down_gracefully(true);
  const auto out = c.drain();
  EXPECT_EQ(goaways(out), (std::vector<Goaway>{{1, NGHTTP2_NO_ERROR}}));
  const Frame* rst = find_frame(out, NGHTTP2_RST_STREAM, 1);
  ASSERT_NE(rst, nullptr);
  EXPECT_EQ(rst->code(), NGHTTP2_CANCEL);
  EXPECT_FALSE(c.session->want_read());
}

}  // namespace
}  // namespace mervane::h2
