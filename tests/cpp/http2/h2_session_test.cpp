// The HTTP/2 session against a client that breaks the protocol: malformed requests, stream ids,
// oversized header lists, CONTINUATION floods and rapid resets. The session is fed bytes and its
// output read back as frames; no socket.
#include "core/http/engine/http2/h2_session.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "http2/h2_test_conn.hpp"

namespace mervane::h2 {
namespace {

using namespace wire;

Fields get_root() { return {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "a"}}; }
Fields post_root(std::string length = {}) {
  Fields f{{":method", "POST"}, {":scheme", "http"}, {":path", "/"}, {":authority", "a"}};
  if (!length.empty()) f.emplace_back("content-length", length);
  return f;
}
Fields with(Fields f, std::vector<std::pair<std::string, std::string>> more) {
  f.insert(f.end(), more.begin(), more.end());
  return f;
}

// One 4,000-byte field put into the dynamic table, then referenced `refs` more times: each
// one-byte reference decodes to 4,038 bytes of header list.
std::string bomb_block(std::size_t refs, bool insert) {
  std::string block = hpack_get_root();
  if (insert) block += hpack_indexed_literal("x-bomb", std::string(4000, 'b'));
  return block + hpack_newest_entry(refs);
}

TEST(H2SessionTest, AdvertisesWindowStreamLimitAndHeaderListSize) {
  Conn c;
  ASSERT_FALSE(c.first_frames.empty());
  const Frame& settings = c.first_frames.front();
  ASSERT_EQ(settings.type, NGHTTP2_SETTINGS);
  ASSERT_EQ(settings.payload.size(), 18u);
  std::vector<std::pair<int, std::uint32_t>> entries;
  for (std::size_t i = 0; i < 18; i += 6) {
    const auto* p = reinterpret_cast<const unsigned char*>(settings.payload.data()) + i;
    entries.emplace_back((p[0] << 8) | p[1], (std::uint32_t{p[2]} << 24) | (p[3] << 16) | (p[4] << 8) | p[5]);
  }
  EXPECT_EQ(entries, (std::vector<std::pair<int, std::uint32_t>>{{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 65536},
                                                                  {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                                                  {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 65536}}));
}

// --- malformed requests: reset with PROTOCOL_ERROR, never served ---------------------------------

// Each row builds its frames in wire order: the encoder's dynamic table follows the order of the
// encode calls, so two calls never share one expression.
struct MalformedRow {
  const char* id;
  std::function<std::string(Hpack&)> frames;
};

class MalformedRequest : public ::testing::TestWithParam<MalformedRow> {};

TEST_P(MalformedRequest, IsResetAndNeverServed) {
  for (bool bytewise : {false, true}) {
    SCOPED_TRACE(bytewise ? "byte by byte" : "whole");
    Conn c;
    Hpack hpack;
    c.feed(GetParam().frames(hpack), bytewise);
    EXPECT_TRUE(c.served().empty());
    const auto out = c.drain();
    const Frame* rst = find_frame(out, NGHTTP2_RST_STREAM, 1);
    ASSERT_NE(rst, nullptr);
    EXPECT_EQ(rst->code(), NGHTTP2_PROTOCOL_ERROR);
    EXPECT_EQ(find_frame(out, NGHTTP2_GOAWAY), nullptr);  // one stream's fault: the connection goes on
    // A later, sound request on the same connection is served.
    c.feed(headers(3, hpack.encode(get_root()), true));
    EXPECT_EQ(c.served().size(), 1u);
  }
}

std::string one_head(Hpack& h, const Fields& f) { return headers(1, h.encode(f), true); }

INSTANTIATE_TEST_SUITE_P(
    Rows, MalformedRequest,
    ::testing::Values(
        MalformedRow{"uppercase_name", [](Hpack& h) { return one_head(h, with(get_root(), {{"X-Upper", "1"}})); }},
        MalformedRow{"unknown_pseudo", [](Hpack& h) { return one_head(h, with(get_root(), {{":foo", "1"}})); }},
        MalformedRow{"response_pseudo", [](Hpack& h) { return one_head(h, with(get_root(), {{":status", "200"}})); }},
        MalformedRow{"duplicate_method", [](Hpack& h) { return one_head(h, with(get_root(), {{":method", "GET"}})); }},
        MalformedRow{"duplicate_path", [](Hpack& h) { return one_head(h, with(get_root(), {{":path", "/"}})); }},
        MalformedRow{"empty_path",
                     [](Hpack& h) { return one_head(h, {{":method", "GET"}, {":scheme", "http"}, {":path", ""}}); }},
        MalformedRow{"no_method", [](Hpack& h) { return one_head(h, {{":scheme", "http"}, {":path", "/"}}); }},
        MalformedRow{"no_scheme", [](Hpack& h) { return one_head(h, {{":method", "GET"}, {":path", "/"}}); }},
        MalformedRow{"no_path", [](Hpack& h) { return one_head(h, {{":method", "GET"}, {":scheme", "http"}}); }},
        MalformedRow{"pseudo_after_regular",
                     [](Hpack& h) {
                       return one_head(h, {{":method", "GET"}, {":scheme", "http"}, {"x-a", "1"}, {":path", "/"}});
                     }},
        MalformedRow{"connection_field",
                     [](Hpack& h) { return one_head(h, with(get_root(), {{"connection", "keep-alive"}})); }},
        MalformedRow{"te_not_trailers", [](Hpack& h) { return one_head(h, with(get_root(), {{"te", "gzip"}})); }},
        MalformedRow{"second_head_without_end_stream",
                     [](Hpack& h) {
                       std::string out = headers(1, h.encode(post_root()), false);
                       return out + headers(1, h.encode({{"x-t", "1"}}), false);
                     }},
        MalformedRow{"pseudo_in_trailers",
                     [](Hpack& h) {
                       std::string out = headers(1, h.encode(post_root()), false) + data(1, "ab", false);
                       return out + headers(1, h.encode({{":path", "/"}}), true);
                     }},
        MalformedRow{"content_length_above_data",
                     [](Hpack& h) { return headers(1, h.encode(post_root("10")), false) + data(1, "abc", true); }},
        MalformedRow{"content_length_below_data",
                     [](Hpack& h) {
                       return headers(1, h.encode(post_root("4")), false) + data(1, "abc", false) +
                              data(1, "abc", true);
                     }}),
    [](const auto& info) { return std::string(info.param.id); });

TEST(H2SessionTest, SoundRequestsNghttp2AcceptsReachOurChecks) {
  // Trailers that end the stream, te: trailers, a host field in place of :authority and CONNECT
  // are all well-formed HTTP/2: they are handed out (the request checks answer the last two).
  Conn c;
  Hpack h;
  c.feed(headers(1, h.encode(post_root("3")), false) + data(1, "abc", false));
  c.feed(headers(1, h.encode({{"x-trailer", "1"}}), true));
  c.feed(headers(3, h.encode(with(get_root(), {{"te", "trailers"}})), true));
  c.feed(headers(5, h.encode({{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {"host", "h"}}), true));
  c.feed(headers(7, h.encode({{":method", "CONNECT"}, {":authority", "a:443"}}), true));
  auto served = c.served();
  ASSERT_EQ(served.size(), 4u);
  EXPECT_EQ(served[0]->body, "abc");
  EXPECT_EQ(served[0]->head.headers, (std::vector<std::pair<std::string, std::string>>{{"content-length", "3"}}));
  EXPECT_EQ(served[1]->head.headers, (std::vector<std::pair<std::string, std::string>>{{"te", "trailers"}}));
  EXPECT_FALSE(served[2]->head.has_authority);
  EXPECT_EQ(served[3]->head.method, "CONNECT");
  EXPECT_EQ(find_frame(c.drain(), NGHTTP2_RST_STREAM), nullptr);
}

// --- stream identifiers ---------------------------------------------------------------------------

TEST(H2SessionTest, FramesOnASkippedStreamIdEndTheConnection) {
  struct Row {
    std::int32_t opened, skipped;
    bool as_data;
  };
  for (const Row& r : {Row{5, 3, false}, Row{3, 1, false}, Row{7, 1, false}, Row{7, 3, true}}) {
    SCOPED_TRACE(std::string(r.as_data ? "DATA on " : "HEADERS on ") + std::to_string(r.skipped) + " after " +
                 std::to_string(r.opened));
    Conn c;
    Hpack h;
    c.feed(headers(r.opened, h.encode(get_root()), true));
    c.feed(r.as_data ? data(r.skipped, "x", true) : headers(r.skipped, h.encode(get_root()), true));
    const auto out = c.drain();
    const Frame* goaway = find_frame(out, NGHTTP2_GOAWAY);
    ASSERT_NE(goaway, nullptr);
    EXPECT_EQ(goaway->code(), NGHTTP2_PROTOCOL_ERROR);
    EXPECT_FALSE(c.session->want_read());
    EXPECT_EQ(c.served().size(), 1u);  // the stream opened first only
    EXPECT_NE(c.session->connection_error().find("PROTOCOL_ERROR"), std::string::npos);
  }
}

TEST(H2SessionTest, TrailersOnALowerOpenStreamAreNoIdError) {
  Conn c;
  Hpack h;
  c.feed(headers(1, h.encode(post_root()), false) + data(1, "x", false));
  c.feed(headers(3, h.encode(get_root()), true));
  c.feed(headers(1, h.encode({{"x-t", "1"}}), true));
  EXPECT_EQ(find_frame(c.drain(), NGHTTP2_GOAWAY), nullptr);
  EXPECT_EQ(c.served().size(), 2u);
}

// --- oversized header lists (HPACK bomb) ----------------------------------------------------------

TEST(H2SessionTest, HeaderListOverTheLimitIsRefusedThenTheConnectionEnded) {
  Limits limits;
  limits.max_oversized_header_lists = 2;
  Conn c(limits);
  // 16 copies of the field (about 64,600 bytes with the pseudo-header fields) fit under 65,536.
  c.feed(headers(1, bomb_block(15, true), true));
  auto fits = c.served();
  ASSERT_EQ(fits.size(), 1u);
  EXPECT_FALSE(fits[0]->header_list_too_large);
  EXPECT_EQ(fits[0]->head.headers.size(), 16u);
  // 17 copies do not: the stream is handed out refused, with nothing of its head kept, whether the
  // list is the request's head (no END_STREAM: it is answered all the same) or its trailers.
  c.feed(headers(3, bomb_block(17, false), false));
  c.feed(headers(5, hpack_get_root(), false) + data(5, "body", false) +
         headers(5, hpack_newest_entry(17), true));
  auto refused = c.served();
  ASSERT_EQ(refused.size(), 2u);
  for (const auto& stream : refused) {
    SCOPED_TRACE(stream->id);
    EXPECT_TRUE(stream->header_list_too_large);
    EXPECT_TRUE(stream->head.headers.empty());
    EXPECT_TRUE(stream->head.method.empty());
    EXPECT_TRUE(stream->body.empty());
  }
  EXPECT_EQ(find_frame(c.drain(), NGHTTP2_GOAWAY), nullptr);
  // The third oversized list on the connection ends it.
  c.feed(headers(7, bomb_block(1000, false), true));
  const auto out = c.drain();
  const Frame* goaway = find_frame(out, NGHTTP2_GOAWAY);
  ASSERT_NE(goaway, nullptr);
  EXPECT_EQ(goaway->code(), NGHTTP2_ENHANCE_YOUR_CALM);
  EXPECT_FALSE(c.session->want_read());
}

TEST(H2SessionTest, OpenStreamsShareOneBoundOnHeldHeaderBytes) {
  Limits limits;
  limits.max_held_header_bytes = 10000;
  Conn c(limits);
  // Stream 1 holds about 8,200 bytes of head while its body is awaited; stream 3's 4,200 more
  // would pass the bound: it is refused, to be retried, and never served.
  c.feed(headers(1, bomb_block(1, true), false));
  c.feed(headers(3, bomb_block(1, false), false) + data(3, "x", true));
  auto out = c.drain();
  const Frame* rst = find_frame(out, NGHTTP2_RST_STREAM, 3);
  ASSERT_NE(rst, nullptr);
  EXPECT_EQ(rst->code(), NGHTTP2_REFUSED_STREAM);
  EXPECT_TRUE(c.served().empty());
  // Once stream 1 is gone its bytes are free again.
  c.feed(rst_stream(1, NGHTTP2_CANCEL) + headers(5, bomb_block(1, false), true));
  out = c.drain();
  EXPECT_EQ(find_frame(out, NGHTTP2_RST_STREAM, 5), nullptr);
  EXPECT_EQ(c.served().size(), 1u);
}

TEST(H2SessionTest, StreamsBeyondTheConnectionsShareAreRefusedAndNeverServed) {
  // Two streams at once: a third is refused (REFUSED_STREAM, so the client may retry it) before
  // anything of it is processed, and the connection and its other streams carry on.
  RequestCounter counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto created = Session::create(test_settings(2), counter, Limits{});
  ASSERT_TRUE(created);
  Session& s = **created;
  ASSERT_TRUE(s.receive(client_start()));
  auto refused_only = [&](std::int32_t id, std::string more) {
    ASSERT_TRUE(s.receive(headers(id, hpack_get_root(), false) + more));
    std::string out;
    ASSERT_TRUE(s.take_output(out, 1 << 20));
    const auto frames = parse_frames(out);
    const Frame* rst = find_frame(frames, NGHTTP2_RST_STREAM, id);
    ASSERT_NE(rst, nullptr) << id;
    EXPECT_EQ(rst->code(), NGHTTP2_REFUSED_STREAM);
    EXPECT_EQ(find_frame(frames, NGHTTP2_GOAWAY), nullptr);
    EXPECT_TRUE(s.ready().empty());
  };
  ASSERT_TRUE(s.receive(headers(1, hpack_get_root(), true) + headers(3, hpack_get_root(), true)));
  auto served = std::move(s.ready());
  s.ready().clear();
  ASSERT_EQ(served.size(), 2u);
  for (auto& stream : served) s.task_started(*stream);
  refused_only(5, data(5, "body", true));
  EXPECT_EQ(counter->load(), 2u);
  // Stream 1 is answered and closed while its task still runs (its application may hold a place
  // of the worker): it keeps its place. Stream 3 is reset by the client, its task running on.
  ASSERT_TRUE(s.submit_response(*served[0], 200, {}));
  s.push_data(*served[0], Bytes::from_string("ok"), true);
  ASSERT_TRUE(s.receive(rst_stream(3, NGHTTP2_CANCEL)));
  std::string out;
  ASSERT_TRUE(s.take_output(out, 1 << 20));
  ASSERT_TRUE(served[0]->closed && served[1]->closed);
  EXPECT_EQ(s.open_streams(), 0u);
  refused_only(7, "");
  // Once a task ends, its place is free again.
  s.task_ended(*served[1]);
  ASSERT_TRUE(s.receive(headers(9, hpack_get_root(), true)));
  ASSERT_EQ(s.ready().size(), 1u);
  EXPECT_EQ(s.ready()[0]->id, 9);
  EXPECT_EQ(counter->load(), 3u);
}

// --- CONTINUATION floods --------------------------------------------------------------------------

TEST(H2SessionTest, ContinuationFloodsEndTheConnection) {
  struct Row {
    const char* id;
    std::string first;  // the HEADERS block
    std::string each;   // every CONTINUATION block
  };
  const std::string small_field = std::string("\x00\x03x-a\x01" "b", 7);  // literal, not indexed
  for (const Row& r : {Row{"many small frames", hpack_get_root(), small_field},
                       Row{"few frames decoding to a lot", bomb_block(10, true), hpack_newest_entry(100)}}) {
    SCOPED_TRACE(r.id);
    Conn c;
    std::string flood = headers(1, r.first, true, false);
    for (int i = 0; i < 1000; ++i) flood += continuation(1, r.each, false);
    c.feed(flood);
    const auto out = c.drain();
    const Frame* goaway = find_frame(out, NGHTTP2_GOAWAY);
    ASSERT_NE(goaway, nullptr);
    EXPECT_EQ(goaway->code(), NGHTTP2_ENHANCE_YOUR_CALM);
    EXPECT_FALSE(c.session->want_read());
    EXPECT_TRUE(c.served().empty());
    EXPECT_TRUE(c.session->receive(continuation(1, r.each, true)));  // later input is ignored
  }
}

TEST(H2SessionTest, AHeaderListSplitOverAFewContinuationsIsServed) {
  Conn c;
  Hpack h;
  const std::string block = h.encode(with(get_root(), {{"x-long", std::string(3000, 'v')}}));
  std::string frames = headers(1, block.substr(0, 1000), true, false);
  frames += continuation(1, block.substr(1000, 1000), false);
  frames += continuation(1, block.substr(2000), true);
  c.feed(frames);
  EXPECT_EQ(c.served().size(), 1u);
}

// --- rapid reset ----------------------------------------------------------------------------------

TEST(H2SessionTest, StreamsResetBeforeServingAreSkippedAndARapidResetEndsTheConnection) {
  Limits limits;
  limits.reset_burst = 10;
  limits.reset_rate = 1;
  Conn c(limits);
  auto pairs = [](std::int32_t from, int n) {
    std::string out;
    for (std::int32_t id = from; id < from + 2 * n; id += 2)
      out += headers(id, hpack_get_root(), true) + rst_stream(id, NGHTTP2_CANCEL);
    return out;
  };
  // Every stream comes and goes in the same input: none is left to serve.
  c.feed(pairs(1, 10));
  EXPECT_TRUE(c.served().empty());
  EXPECT_EQ(find_frame(c.drain(), NGHTTP2_GOAWAY), nullptr);
  // The bucket is empty: the next reset ends the connection, and its stream is not served either.
  c.feed(pairs(21, 10));
  EXPECT_TRUE(c.served().empty());
  const auto out = c.drain();
  const Frame* goaway = find_frame(out, NGHTTP2_GOAWAY);
  ASSERT_NE(goaway, nullptr);
  EXPECT_EQ(goaway->code(), NGHTTP2_ENHANCE_YOUR_CALM);
  EXPECT_NE(c.session->connection_error().find("too many stream resets"), std::string::npos);
}

TEST(H2SessionTest, MalformedRequestsDrawOnTheResetBucket) {
  Limits limits;
  limits.reset_burst = 5;
  limits.reset_rate = 1;
  Conn c(limits);
  Hpack h;
  std::string burst;
  for (std::int32_t id = 1; id < 2 * 10; id += 2) burst += headers(id, h.encode(with(get_root(), {{"X-Up", "1"}})), true);
  c.feed(burst);
  const auto out = c.drain();
  const Frame* goaway = find_frame(out, NGHTTP2_GOAWAY);
  ASSERT_NE(goaway, nullptr);
  EXPECT_EQ(goaway->code(), NGHTTP2_ENHANCE_YOUR_CALM);
}

// --- a response that fails after its head --------------------------------------------------------

TEST(H2SessionTest, AFailedResponseSendsItsHeadThenTheReset) {
  for (bool head_out_first : {false, true}) {
    SCOPED_TRACE(head_out_first ? "head already written" : "head still queued");
    Conn c;
    c.feed(headers(1, hpack_get_root(), true));
    auto served = c.served();
    ASSERT_EQ(served.size(), 1u);
    Stream& s = *served[0];
    const std::pair<std::string_view, std::string_view> fields[] = {{"content-type", "text/plain"}};
    ASSERT_TRUE(c.session->submit_response(s, 200, fields));
    std::vector<Frame> out;
    if (head_out_first) out = c.drain();
    c.session->push_data(s, Bytes::from_string("partial"), false);
    c.session->reset(s, NGHTTP2_INTERNAL_ERROR);
    for (Frame& f : c.drain()) out.push_back(std::move(f));
    std::vector<std::uint8_t> types;
    for (const Frame& f : out)
      if (f.stream == 1) types.push_back(f.type);
    EXPECT_EQ(types, (std::vector<std::uint8_t>{NGHTTP2_HEADERS, NGHTTP2_RST_STREAM}));
    EXPECT_EQ(find_frame(out, NGHTTP2_RST_STREAM, 1)->code(), NGHTTP2_INTERNAL_ERROR);
  }
}

// --- response heads over the bound ------------------------------------------------------------------

TEST(H2SessionTest, FinishedStreamsAreForgottenSoALongConnectionHoldsOnlyItsOpenOnes) {
  // nghttp2 would keep every closed stream of a server session for its priority tree, without a
  // bound here: a connection that served a million requests held a million streams.
  Conn c;
  for (std::int32_t id = 1; id <= 5; id += 2) c.feed(headers(id, hpack_get_root(), true));
  auto served = c.served();
  ASSERT_EQ(served.size(), 3u);
  for (auto& s : served) {
    ASSERT_TRUE(c.session->submit_response(*s, 200, {}));
    c.session->push_data(*s, Bytes::from_string("ok"), true);
  }
  c.drain();
  for (auto& s : served) {
    EXPECT_TRUE(s->closed) << s->id;
    EXPECT_FALSE(c.session->protocol_holds(s->id)) << s->id;
  }
  EXPECT_EQ(c.session->open_streams(), 0u);
  // A stream still open is held, of course.
  c.feed(headers(7, hpack_get_root(), true));
  EXPECT_TRUE(c.session->protocol_holds(7));
}

// Serves every stream handed out with a short body, and writes what the session has.
void answer_all(Conn& c) {
  for (auto& s : c.served()) {
    ASSERT_TRUE(c.session->submit_response(*s, 200, {}));
    c.session->push_data(*s, Bytes::from_string("ok"), true);
  }
  c.drain();
}

TEST(H2SessionTest, FramesOnAFinishedStreamTheClientHadClosedEndTheConnection) {
  // The client ended stream 1 (END_STREAM) or reset stream 3: both are finished and forgotten,
  // and DATA or HEADERS on either is a connection error (STREAM_CLOSED), however many streams
  // finished since.
  enum class Closed { EndStream, Reset, EndStreamLongAgo };
  for (const Closed how : {Closed::EndStream, Closed::Reset, Closed::EndStreamLongAgo}) {
    for (const bool as_headers : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(how)) + (as_headers ? " HEADERS" : " DATA"));
      Conn c;
      c.feed(headers(1, hpack_get_root(), true) + headers(3, hpack_get_root(), false) + rst_stream(3, NGHTTP2_CANCEL));
      answer_all(c);
      if (how == Closed::EndStreamLongAgo) {
        for (std::int32_t id = 5; id <= 85; id += 2) c.feed(headers(id, hpack_get_root(), true));
        answer_all(c);
      }
      const std::int32_t id = how == Closed::Reset ? 3 : 1;
      ASSERT_FALSE(c.session->protocol_holds(id));
      c.feed(as_headers ? headers(id, hpack_get_root(), true) : data(id, "late", true));
      const auto out = c.drain();
      const Frame* goaway = find_frame(out, NGHTTP2_GOAWAY);
      ASSERT_NE(goaway, nullptr);
      EXPECT_EQ(goaway->code(), NGHTTP2_STREAM_CLOSED);
      EXPECT_TRUE(c.served().empty());
    }
  }
  // The same when the reset and the DATA after it come in one read; but a frame over the maximum
  // frame size is a FRAME_SIZE_ERROR first, whatever its stream.
  for (const std::size_t size : {std::size_t{4}, std::size_t{20000}}) {
    Conn c;
    c.feed(headers(1, hpack_get_root(), false) + rst_stream(1, NGHTTP2_CANCEL) + data(1, std::string(size, 'x'), true));
    const auto out = c.drain();
    const Frame* goaway = find_frame(out, NGHTTP2_GOAWAY);
    ASSERT_NE(goaway, nullptr);
    EXPECT_EQ(goaway->code(), size > 16384 ? NGHTTP2_FRAME_SIZE_ERROR : NGHTTP2_STREAM_CLOSED) << size;
  }
}

TEST(H2SessionTest, FramesStillInFlightOnAStreamTheServerResetAreIgnoredForAMoment) {
  // The server gave up on a request whose body was coming, or refused a stream beyond the share:
  // the DATA and trailers the client sent meanwhile are no fault of its own. Past the grace, the
  // stream is closed like any other.
  for (const bool refused : {false, true}) {
    for (const bool as_headers : {false, true}) {
      for (const bool after_grace : {false, true}) {
        SCOPED_TRACE(std::string(refused ? "refused, " : "reset, ") + (as_headers ? "trailers" : "DATA") +
                     (after_grace ? ", after the grace" : ""));
        Limits limits;
        limits.max_gathered_body = 4;
        if (after_grace) limits.reset_stream_grace = std::chrono::milliseconds(0);
        Conn c(limits, test_settings(1));
        c.session->stream_bodies(true);
        c.feed(headers(1, hpack_get_root(), false) + data(1, "a body that streams", false));
        auto served = c.served();
        ASSERT_EQ(served.size(), 1u);
        std::int32_t id = 1;
        if (refused) {
          c.feed(headers(3, hpack_get_root(), false));
          id = 3;
        } else {
          c.session->reset(*served[0], NGHTTP2_CANCEL);
        }
        ASSERT_NE(find_frame(c.drain(), NGHTTP2_RST_STREAM, id), nullptr);
        ASSERT_FALSE(c.session->protocol_holds(id));
        const std::string trailer("\x00\x03x-t\x01" "1", 7);  // x-t: 1, a literal not indexed
        c.feed(as_headers ? headers(id, trailer, true) : data(id, "more of it", true));
        const auto out = c.drain();
        const Frame* goaway = find_frame(out, NGHTTP2_GOAWAY);
        if (after_grace) {
          ASSERT_NE(goaway, nullptr);
          EXPECT_EQ(goaway->code(), NGHTTP2_STREAM_CLOSED);
        } else {
          EXPECT_EQ(goaway, nullptr);
          EXPECT_TRUE(c.session->want_read());
        }
        EXPECT_TRUE(c.served().empty());
      }
    }
  }
}

TEST(H2SessionTest, EveryStreamTheServerResetIsGivenItsGraceHoweverManyItResets) {
  // 70 uploads answered early (RST_STREAM NO_ERROR), each between two uploads that go on, so no
  // two reset ids are adjacent: more than the ledger keeps apart. DATA still in flight on the
  // oldest is ignored, and the connection and the other streams go on.
  Limits limits;
  limits.max_gathered_body = 4;
  Conn c(limits);
  c.session->stream_bodies(true);
  std::vector<std::shared_ptr<Stream>> going_on;
  for (std::int32_t id = 1; id < 4 * 70; id += 2) {
    c.feed(headers(id, hpack_get_root(), false) + data(id, "an upload that streams", false));
    auto served = c.served();
    ASSERT_EQ(served.size(), 1u) << id;
    if (id % 4 == 1) c.session->reset(*served[0], NGHTTP2_NO_ERROR);
    else going_on.push_back(served[0]);
    c.drain();
  }
  c.feed(data(1, "the rest of the first upload", true) + data(3, ", and its end", true));
  EXPECT_EQ(find_frame(c.drain(), NGHTTP2_GOAWAY), nullptr);
  ASSERT_TRUE(c.session->want_read());
  std::string body;
  for (bool end = false; !end;) {
    auto piece = c.session->take_body(*going_on.front(), 1 << 20);
    ASSERT_TRUE(piece && *piece);
    body += (*piece)->bytes.view();
    end = (*piece)->end;
  }
  EXPECT_EQ(body, "an upload that streams, and its end");
  c.feed(headers(281, hpack_get_root(), true));
  EXPECT_EQ(c.served().size(), 1u);
}

TEST(H2SessionTest, ResponseHeadLimitFollowsThePeersHeaderListSize) {
  Conn c;
  EXPECT_EQ(c.session->response_head_limit(), 1024u * 1024u);
  const std::string settings = frame(NGHTTP2_SETTINGS, 0, 0, std::string("\x00\x06", 2) + be32(70000));
  c.feed(settings);
  EXPECT_EQ(c.session->response_head_limit(), 70000u);
}

TEST(H2SessionTest, LargeResponseHeadsGoOutInContinuationFramesAndTooLargeOnesResetTheirStream) {
  struct Row {
    const char* id;
    std::size_t field_bytes;
    bool sent;
  };
  Limits limits;
  limits.max_response_header_list = 300 * 1024;
  for (const Row& r : {Row{"100 KB", 100 * 1024, true}, Row{"over the block bound", 400 * 1024, false}}) {
    SCOPED_TRACE(r.id);
    Conn c(limits);
    c.feed(headers(1, hpack_get_root(), true) + headers(3, hpack_get_root(), true));
    auto served = c.served();
    ASSERT_EQ(served.size(), 2u);
    // Incompressible values, so the block is as large as the list.
    std::string value(r.field_bytes, '\0');
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('!' + (i * 7919 + i / 94) % 94);
    const std::pair<std::string_view, std::string_view> big[] = {{"x-big", value}};
    ASSERT_TRUE(c.session->submit_response(*served[0], 200, big));
    c.session->push_data(*served[0], Bytes::from_string("body"), true);
    ASSERT_TRUE(c.session->submit_response(*served[1], 200, {}));
    c.session->push_data(*served[1], Bytes::from_string("other"), true);
    const auto out = c.drain();
    std::size_t block = 0;
    std::vector<std::uint8_t> types;
    for (const Frame& f : out) {
      if (f.stream != 1) continue;
      types.push_back(f.type);
      if (f.type == NGHTTP2_HEADERS || f.type == NGHTTP2_CONTINUATION) block += f.payload.size();
    }
    if (r.sent) {
      EXPECT_GT(block, r.field_bytes * 9 / 10);  // Huffman coding takes a little off
      EXPECT_EQ(types.front(), NGHTTP2_HEADERS);
      EXPECT_EQ(types[1], NGHTTP2_CONTINUATION);
      EXPECT_EQ(types.back(), NGHTTP2_DATA);
      EXPECT_EQ(find_frame(out, NGHTTP2_RST_STREAM, 1), nullptr);
    } else {
      // nghttp2 cannot send it: the stream is reset at once rather than left waiting.
      EXPECT_EQ(types, (std::vector<std::uint8_t>{NGHTTP2_RST_STREAM}));
      EXPECT_EQ(find_frame(out, NGHTTP2_RST_STREAM, 1)->code(), NGHTTP2_INTERNAL_ERROR);
      EXPECT_TRUE(served[0]->closed);
    }
    // The other stream is answered, and the connection goes on.
    EXPECT_NE(find_frame(out, NGHTTP2_DATA, 3), nullptr);
    EXPECT_EQ(find_frame(out, NGHTTP2_GOAWAY), nullptr);
  }
}

// --- request bodies: gathered when small, else served as they arrive -------------------------------

std::string window_update(std::int32_t stream, std::uint32_t n) { return frame(NGHTTP2_WINDOW_UPDATE, 0, stream, be32(n)); }

// The credit the server gave back on `stream` (0: the connection) in these frames.
std::uint64_t credit(const std::vector<Frame>& frames, std::int32_t stream) {
  std::uint64_t sum = 0;
  for (const Frame& f : frames)
    if (f.type == NGHTTP2_WINDOW_UPDATE && f.stream == stream) sum += f.code() & 0x7fffffffu;
  return sum;
}

// Everything take_body hands out now, and whether the end came with it.
std::pair<std::string, bool> take_all(Session& session, Stream& stream) {
  std::string got;
  for (;;) {
    auto piece = session.take_body(stream, 65536);
    EXPECT_TRUE(piece);
    if (!piece || !*piece) return {got, false};
    got += (*piece)->bytes.view();
    if ((*piece)->end) return {got, true};
  }
}

std::string body_bytes(std::size_t n, char seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + i % 251);
  return out;
}

TEST(H2SessionTest, ALargeBodyIsServedAsItArrivesAndCreditedOnlyAsItIsTaken) {
  Limits limits;
  limits.max_gathered_body = 20000;
  Conn c(limits);
  c.session->stream_bodies(true);
  Hpack h;
  const std::string body = body_bytes(62000, 'a');
  c.feed(headers(1, h.encode(post_root()), false) + data(1, body.substr(0, 16000), false));
  EXPECT_TRUE(c.served().empty());  // still within the gathering bound
  c.feed(data(1, body.substr(16000, 16000), false));
  auto served = c.served();
  ASSERT_EQ(served.size(), 1u);
  Stream& s = *served[0];
  EXPECT_TRUE(s.body_streams);
  // What was gathered had its credit at once; what came after waits for the application.
  c.feed(data(1, body.substr(32000, 15000), false) + data(1, body.substr(47000), false));
  EXPECT_EQ(credit(c.drain(), 1), 0u);
  EXPECT_EQ(take_all(*c.session, s), std::make_pair(body, false));
  EXPECT_EQ(credit(c.drain(), 1), 62000u);
  c.feed(data(1, "", true));
  EXPECT_EQ(take_all(*c.session, s), std::make_pair(std::string(), true));
  auto after_end = c.session->take_body(s, 65536);
  ASSERT_TRUE(after_end);
  EXPECT_FALSE(*after_end);
}

TEST(H2SessionTest, ASmallBodyComesWholeWithItsCreditGivenAtOnce) {
  Conn c;
  c.session->stream_bodies(true);
  Hpack h;
  const std::string body = body_bytes(70000, 'k');
  // The second frame is padded: 1 byte of pad length, 16,000 of body, 127 of padding.
  const std::string padded = frame(NGHTTP2_DATA, NGHTTP2_FLAG_PADDED, 1,
                                   std::string(1, '\x7f') + body.substr(16000, 16000) + std::string(127, '\0'));
  c.feed(headers(1, h.encode(post_root("70000")), false) + data(1, body.substr(0, 16000), false) + padded +
         data(1, body.substr(32000, 16000), false) + data(1, body.substr(48000, 16000), false) +
         data(1, body.substr(64000), true));
  auto served = c.served();
  ASSERT_EQ(served.size(), 1u);
  EXPECT_FALSE(served[0]->body_streams);
  EXPECT_EQ(served[0]->body, body);
  // The connection's credit goes back once half its window was used, padding included.
  EXPECT_EQ(credit(c.drain(), 0), 70128u);
}

TEST(H2SessionTest, TheUntakenBodyOfAFinishedStreamGivesTheConnectionItsCreditBack) {
  for (bool client_resets : {true, false}) {
    SCOPED_TRACE(client_resets ? "reset by the client" : "answered before the body ended");
    Limits limits;
    limits.max_gathered_body = 0;  // the first DATA frame is gathered (and credited), the rest streams
    Conn c(limits);
    c.session->stream_bodies(true);
    Hpack h;
    std::string frames = headers(1, h.encode(post_root()), false);
    for (char seed : {'w', 'x', 'y', 'z'}) frames += data(1, body_bytes(16000, seed), false);
    c.feed(frames);
    c.feed(headers(3, h.encode(post_root()), false) + data(3, body_bytes(10000, 'q'), false));
    auto served = c.served();
    ASSERT_EQ(served.size(), 2u);
    Stream& one = *served[0];
    std::vector<Frame> out = c.drain();
    EXPECT_EQ(credit(out, 0), 0u);  // 26,000 credited so far: under half the window
    if (client_resets) {
      c.feed(rst_stream(1, NGHTTP2_CANCEL));
    } else {
      ASSERT_TRUE(c.session->submit_response(one, 413, {}));
      c.session->push_data(one, Bytes::from_string("too large"), true);
    }
    out = c.drain();
    if (!client_resets) {
      const Frame* rst = find_frame(out, NGHTTP2_RST_STREAM, 1);
      ASSERT_NE(rst, nullptr);  // the client is asked to stop sending
      EXPECT_EQ(rst->code(), NGHTTP2_NO_ERROR);
    }
    EXPECT_TRUE(one.closed);
    EXPECT_EQ(credit(out, 0), 74000u);  // the 48,000 bytes never taken count as consumed
    auto gone = c.session->take_body(one, 65536);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), ServerError::Kind::ConnectionError);
    EXPECT_EQ(take_all(*c.session, *served[1]).first, body_bytes(10000, 'q'));  // the other stream goes on
  }
}

// Counts the wake-ups of a stream task (queue room) or of a body consumer (news of the body).
struct WakeCounter final : StreamObserver, BodyWaker {
  int wakes = 0;
  void wake() noexcept override { ++wakes; }
};

TEST(H2SessionTest, StreamsWithBytesQueuedWaitWhileTheConnectionQueueIsOverItsBound) {
  Limits limits;
  limits.max_queued_output = 100000;
  Conn c(limits);
  c.feed(headers(1, hpack_get_root(), true) + headers(3, hpack_get_root(), true));
  auto served = c.served();
  ASSERT_EQ(served.size(), 2u);
  for (auto& s : served) ASSERT_TRUE(c.session->submit_response(*s, 200, {}));
  c.session->push_data(*served[0], Bytes::from_string(std::string(200000, 'a')), true);
  EXPECT_FALSE(c.session->has_room(served[0]));
  EXPECT_TRUE(c.session->has_room(served[1]));  // an empty queue may always take a piece
  c.session->push_data(*served[1], Bytes::from_string(std::string(100000, 'b')), false);
  WakeCounter waiter;
  served[1]->observer = &waiter;
  EXPECT_FALSE(c.session->has_room(served[1]));
  c.drain();  // the peer's windows let 65,535 bytes go: still over the bound
  EXPECT_EQ(c.session->queued_output(), 300000u - 65535u);
  EXPECT_FALSE(c.session->has_room(served[1]));
  const int wakes = waiter.wakes;
  c.feed(window_update(0, 1 << 20) + window_update(1, 1 << 20) + window_update(3, 1 << 20));
  c.drain();
  EXPECT_EQ(c.session->queued_output(), 0u);
  EXPECT_GT(waiter.wakes, wakes);
  EXPECT_TRUE(c.session->has_room(served[1]));
  served[1]->observer = nullptr;
}

TEST(H2SessionTest, TheBodiesAConnectionHoldsForItsApplicationsShareOneBudget) {
  Limits limits;
  limits.max_held_bodies = 80000;
  limits.max_gathered_body = 20000;
  Conn c(limits);
  c.session->stream_bodies(true);
  ConnectionBodyBudget& budget = c.session->body_budget();
  int room_calls = 0;
  budget.on_room([&] { ++room_calls; });
  Hpack h;
  // Stream 1's small body comes whole and holds its bytes until its task lets them go.
  c.feed(headers(1, h.encode(post_root()), false) + data(1, body_bytes(16000, 'a'), true));
  auto whole = c.served();
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_FALSE(whole[0]->body_streams);
  EXPECT_EQ(budget.held(), 16000u);
  // Streams 3 and 5 stream: what was gathered is credited at once, what follows only as the budget
  // has room.
  for (std::int32_t id : {3, 5})
    c.feed(headers(id, h.encode(post_root()), false) + data(id, body_bytes(12000, 'b'), false) +
           data(id, body_bytes(12000, 'c'), false) + data(id, body_bytes(16000, 'd'), false) +
           data(id, body_bytes(16000, 'e'), false));
  auto streamed = c.served();
  ASSERT_EQ(streamed.size(), 2u);
  Stream& three = *streamed[0];
  Stream& five = *streamed[1];
  EXPECT_EQ(budget.held(), 64000u);
  WakeCounter w3, w5;
  three.body_waker = &w3;
  five.body_waker = &w5;
  EXPECT_EQ(take_all(*c.session, three).first.size(), 24000u + 16000u);  // the 16,000 bytes of room
  EXPECT_EQ(take_all(*c.session, five).first.size(), 24000u);            // what it had gathered only
  EXPECT_EQ(budget.held(), 80000u);
  auto out = c.drain();
  EXPECT_EQ(credit(out, 0), 80000u);
  EXPECT_EQ(credit(out, 3), 40000u);
  EXPECT_EQ(credit(out, 5), 0u);  // under half its window: nothing new was credited
  // The applications read, stream 1's task ends: one wake-up once a piece's worth is free.
  const std::string taken = std::move(whole[0]->body);
  whole[0]->body.clear();
  budget.release(40000);
  budget.release(24000);
  EXPECT_EQ(room_calls, 0);
  budget.release(taken.size());
  EXPECT_EQ(room_calls, 1);
  c.session->wake_body_waiters();
  EXPECT_EQ(w3.wakes + w5.wakes, 2);
  EXPECT_EQ(take_all(*c.session, three).first, body_bytes(16000, 'e'));
  EXPECT_EQ(take_all(*c.session, five).first, body_bytes(16000, 'd') + body_bytes(16000, 'e'));
  EXPECT_EQ(budget.held(), 48000u);
  EXPECT_EQ(credit(c.drain(), 5), 56000u);
  // Bytes never taken leave the budget with their stream; those handed out stay counted until the
  // applications read them, the session gone or not.
  c.feed(data(5, body_bytes(100, 'f'), false) + rst_stream(5, NGHTTP2_CANCEL));
  three.body_waker = five.body_waker = nullptr;
  c.session->close_all();
  EXPECT_EQ(budget.held(), 48000u);
  budget.release(48000);
  EXPECT_EQ(budget.held(), 0u);
  budget.on_room(nullptr);
}

}  // namespace
}  // namespace mervane::h2
