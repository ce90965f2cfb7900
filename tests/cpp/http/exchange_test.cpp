// The pure HTTP/1 exchange decisions: head location, chunked bodies, response framing.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "core/http/exchange.hpp"
#include "core/http/http_date.hpp"

namespace mervane {
namespace {

// Feeds literal bytes and hand-built responses to the HTTP/1 functions and compares exact results,
// with no socket involved. The offset locate_head finds goes with the bytes to parse_request_head,
// and the parsed request and framing go on to wants_continue and plan_response. BodyDecoder is
// stepped by a caller that drops skip plus data bytes after each step, while LengthGuard is asked
// for its fault after the last outgoing piece. Two tables drive the parameterised tests. Error
// texts are compared word for word, so rewording a message means changing its rows; an error
// without a status of its own counts as 400 here.
std::uint16_t status_of(const ServerError& e) { return e.parse_status() != 0 ? e.parse_status() : 400; }

// Covers the order of checks in locate_head: the size limit applies only while no end has been
// found, and the error depends on whether the request line had already ended.
TEST(LocateHead, LimitPrefaceAndResumedSearch) {
  // Carries the resume point from call to call on one growing buffer, so it has to go back to 0
  // whenever a test turns to a different buffer.
  std::size_t searched = 0;
  // The request line with its CRLF is 16 bytes and "X: " is 3, so kHeadLimit - 19 letters fill the
  // buffer to exactly the limit.
  std::string buf = "GET / HTTP/1.1\r\nX: " + std::string(kHeadLimit - 19, 'a');
  ASSERT_EQ(buf.size(), kHeadLimit);
  auto r = locate_head(buf, searched);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);  // exactly the limit without an end: read on
  // One byte past the limit turns waiting into a refusal. The request line is complete here, so
  // the headers get the blame and the status is 431 rather than 414.
  buf += 'a';
  r = locate_head(buf, searched);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "HTTP parse error: Request headers too large");
  EXPECT_EQ(status_of(r.error()), 431);
  // Not even the request line ended: the target is what is too long.
  searched = 0;
  r = locate_head("GET /" + std::string(kHeadLimit, 'p'), searched);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "HTTP parse error: Request target too long");
  EXPECT_EQ(status_of(r.error()), 414);

  // The end arriving in the read that crosses the limit is accepted; the blank line straddles the
  // point where the previous search stopped.
  searched = 0;
  std::string big = "GET / HTTP/1.1\r\nX: ";
  // The 19 bytes so far, the filler and one CR add up to exactly the limit, which leaves the first
  // byte of the blank line's sequence as the last byte searched.
  big += std::string(kHeadLimit - big.size() - 1, 'v') + "\r";
  ASSERT_EQ(big.size(), kHeadLimit);
  ASSERT_TRUE(locate_head(big, searched));
  // Only LF CR LF arrives now. A search resumed at the old end of the buffer would miss the CR
  // before it and never see the head's end.
  big += "\n\r\n";
  r = locate_head(big, searched);
  ASSERT_TRUE(r && *r);
  // The result is the offset of the first CR of the four end bytes, not of the byte after them:
  // the buffer is kHeadLimit + 3 long, so the end is at kHeadLimit - 1.
  EXPECT_EQ(**r, big.size() - 4);

  searched = 0;
  // The preface itself contains a blank line, so it has to be recognised before the search for a
  // head's end, or it would pass as a short head.
  r = locate_head(std::string(kH2Preface) + "xyz", searched);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Runtime error: HTTP/2 preface received on HTTP/1.x handler");
  // A preface cut short is not the preface; its first 18 bytes already end a "head".
  searched = 0;
  r = locate_head(kH2Preface.substr(0, 20), searched);
  ASSERT_TRUE(r && *r);
  // "PRI * HTTP/2.0" is 14 bytes long, and the CR after it is where the end is reported.
  EXPECT_EQ(**r, 14u);
}

TEST(LocateHead, BareLineFeedIsRefusedAtOnce) {
  // Wherever the bare LF falls (the first bytes, a resumed search, a 16-byte block), the head is
  // refused without waiting for an end that such a client never sends.
  for (std::size_t at = 0; at < 40; ++at) {
    // The text before the filler is 23 bytes, so the buffer is always longer than the insertion
    // point, and the LF falls in the request line, around its CRLF or in the header, depending on
    // the offset.
    std::string buf = "GET / HTTP/1.1\r\nHost: a" + std::string(at, 'x');
    buf.insert(at, "\n");
    // The inserted LF is not always the bare one. At offset 15 it lands between the CR and LF of
    // the request line and completes that pair, which leaves the original LF, now at 16, as the
    // bare one. The loop therefore looks for the first LF without a CR before it.
    std::size_t bare = 0;
    while (buf[bare] != '\n' || (bare > 0 && buf[bare - 1] == '\r')) ++bare;
    SCOPED_TRACE(at);
    std::size_t searched = 0;
    // The buffer grows by one byte per call while searched is kept, as with a client that sends
    // single bytes. The refusal must come with the very byte that is the bare LF, at length bare +
    // 1.
    for (std::size_t len = 1; len <= buf.size(); ++len) {
      auto r = locate_head(std::string_view(buf).substr(0, len), searched);
      // A prefix of this length does not yet hold the bare LF, so the answer must be neither an
      // error nor an end.
      if (len <= bare) {
        ASSERT_TRUE(r && !*r) << len;
        continue;
      }
      ASSERT_FALSE(r) << len;
      EXPECT_EQ(r.error().to_string(), "HTTP parse error: Invalid HTTP request: invalid new line");
      break;
    }
  }
  // LFs after the head's end are the next request's business.
  std::size_t searched = 0;
  // The search must stop at the head's end at offset 14; checking the whole buffer for bare LFs
  // would refuse this request because of its body.
  auto r = locate_head("GET / HTTP/1.1\r\n\r\nbody\n", searched);
  ASSERT_TRUE(r && *r);
}

TEST(LocateHead, HeadEndAtEveryOffsetAgreesWithPlainSearch) {
  // Decoys that almost end a head, then the real end at each offset across several 16-byte blocks.
  for (std::size_t at = 0; at < 48; ++at) {
    // The 21 bytes behind the end let a block-wise search run past the match, so a hit has to be
    // reported at its own offset and not at that of its block.
    std::string buf = std::string(at, 'x') + "\r\n\r\n" + std::string(21, 'y');
    // Each decoy is three of the four end bytes. They start 5 apart and stop at least one byte
    // short of the real end, so none can join a neighbour into a true end. For an offset of 10
    // they lie at 0 and 5, with x bytes at 8 and 9.
    for (std::size_t k = 0; k + 3 < at; k += 5) buf.replace(k, 3, k % 2 ? "\r\n\r" : "\n\r\n");
    // Starting at the end's own offset must still find it; starting one byte later must not, since
    // only three of its bytes are left and plain search reports npos.
    for (std::size_t from : {std::size_t{0}, at / 2, at, at + 1}) {
      SCOPED_TRACE(std::to_string(at) + "/" + std::to_string(from));
      std::size_t plain = std::string_view(buf).find("\r\n\r\n", from);
      auto got = find_head_end(buf, from);
      EXPECT_EQ(got.value_or(std::string::npos), plain);
      // The view stops one byte short of the end sequence although the missing LF follows in
      // memory, so a search that reads beyond its view would report a false match here.
      EXPECT_EQ(find_head_end(std::string_view(buf).substr(0, at + 3), from), std::nullopt);
    }
  }
}

TEST(Continue, OnlyWhenABodyFollows) {
  // Turns a complete head into the parsed request and its framing. The offset passed along is that
  // of the blank line's first CR, the same value locate_head reports.
  auto parse = [](std::string text) {
    auto p = parse_request_head(Bytes::copy_of(text), text.find("\r\n\r\n"), {});
    EXPECT_TRUE(p);
    return std::move(*p);
  };
  // The client asks for an interim response, but a declared length of 0 means there is no body to
  // wait for, so none is sent.
  auto zero = parse("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n");
  EXPECT_FALSE(wants_continue(zero.request, zero.framing));
  auto five = parse("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_TRUE(wants_continue(five.request, five.framing));
  // An HTTP/1.0 client knows no interim responses.
  auto old = parse("POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_FALSE(wants_continue(old.request, old.framing));
  // The line takes its version from the argument and does not decide whether it may be sent; that
  // is up to wants_continue.
  EXPECT_EQ(continue_line(HttpVersion::Http10), "HTTP/1.0 100 Continue\r\n\r\n");
  EXPECT_EQ(continue_line(HttpVersion::Http11), "HTTP/1.1 100 Continue\r\n\r\n");
}

// One body as it arrives and what decoding it must give. The name becomes part of the test's name,
// so it has to be unique and made of letters, digits and underscores. In a row with an error the
// body is not compared.
struct ChunkRow {
  const char* name;
  std::string wire;
  std::string error;  // empty: success
  std::string body;
};

// An error row must hold enough bytes for the fault to show by itself, since a wire that merely
// stops gives "<incomplete>" instead. The overflow row is 1 followed by 16 zeros in hex, which is
// 2^64 and so the first size that 64 bits cannot hold.
const ChunkRow kChunkRows[] = {
    {"one_chunk", "5\r\nhello\r\n0\r\n\r\n", "", "hello"},
    {"leading_zeros", "05\r\nhello\r\n0005\r\n worl\r\n0\r\n\r\n", "", "hello worl"},
    {"hex_sizes", "a\r\n0123456789\r\nA\r\nabcdefghij\r\n0\r\n\r\n", "", "0123456789abcdefghij"},
    // Chunk extensions are read to find where the line ends, then ignored.
    {"extension", "5;x=1\r\nhello\r\n0;last\r\n\r\n", "", "hello"},
    {"extensions_with_blanks_and_quotes", "5 ; a = \"b c\\\"\" ;flag;n=v\r\nhello\r\n0\r\n\r\n", "", "hello"},
    {"extension_blanks_before_semicolon", "5;a ;b\r\nhello\r\n0\r\n\r\n", "", "hello"},
    {"extension_blanks_at_end", "5;a \r\nhello\r\n0\r\n\r\n", "HTTP parse error: Invalid chunk extension", ""},
    {"extension_without_name", "5;\r\nhello\r\n0\r\n\r\n", "HTTP parse error: Invalid chunk extension", ""},
    {"extension_without_value", "5;a=\r\nhello\r\n0\r\n\r\n", "HTTP parse error: Invalid chunk extension", ""},
    {"extension_unterminated_quote", "5;a=\"b\r\nhello\r\n0\r\n\r\n", "HTTP parse error: Invalid chunk extension",
     ""},
    {"extension_with_bare_lf", "5;a=b\nc\r\nhello\r\n0\r\n\r\n", "HTTP parse error: Invalid chunk extension", ""},
    {"data_not_followed_by_crlf", "3\r\nabcXY0\r\n\r\n", "HTTP parse error: Missing CRLF after chunk data", ""},
    {"data_longer_than_size", "3\r\nabcd\r\n0\r\n\r\n", "HTTP parse error: Missing CRLF after chunk data", ""},
    {"trailers_dropped", "3\r\nabc\r\n0\r\nX-T: 1\r\nY: 2\r\n\r\n", "", "abc"},
    {"last_chunk_alone", "0\r\n\r\n", "", ""},
    {"trailer_with_bare_lf", "0\r\nX: a\n\r\n\r\n", "HTTP parse error: Invalid trailer field", ""},
    {"trailer_not_a_field", "0\r\nnot a field\r\n\r\n", "HTTP parse error: Invalid trailer field", ""},
    // Sizes are hex digits and nothing else.
    {"negative", "-5\r\nhello\r\n0\r\n\r\n", "HTTP parse error: Invalid chunk size", ""},
    {"plus", "+5\r\nhello\r\n0\r\n\r\n", "HTTP parse error: Invalid chunk size", ""},
    {"hex_prefix", "0x5\r\nhello\r\n0\r\n\r\n", "HTTP parse error: Invalid chunk size", ""},
    {"blank_before", " 5\r\nhello\r\n0\r\n\r\n", "HTTP parse error: Invalid chunk size", ""},
    {"blank_after", "5 \r\nhello\r\n0\r\n\r\n", "HTTP parse error: Invalid chunk size", ""},
    {"unicode_blank", "\xc2\xa0" "3\r\nabc\r\n0\r\n\r\n", "HTTP parse error: Invalid chunk size", ""},
    {"bare_lf_ends_nothing", "5\nhello\r\n0\r\n\r\n", "HTTP parse error: Invalid chunk size", ""},
    {"empty_line", "\r\n", "HTTP parse error: Invalid chunk size", ""},
    {"overflow", "10000000000000000\r\n", "HTTP parse error: Invalid chunk size", ""},
    {"not_utf8", "\xff\r\n", "HTTP parse error: Invalid chunk line", ""},
    {"trailer_not_utf8", "0\r\n\xff\r\n\r\n", "HTTP parse error: Invalid chunk line", ""},
};

class Chunked : public ::testing::TestWithParam<ChunkRow> {};

// Feeds the wire in pieces of `step` as a connection would, dropping what each decoding step used;
// returns the body, or the error text, or "<incomplete>". `max` bounds each step's data.
std::string decode(std::string_view wire, std::size_t step, std::size_t* consumed, std::size_t max = 7) {
  BodyDecoder d(BodyFraming{BodyKind::Chunked});
  std::string body;
  // The bytes between dropped and have are what a connection would hold in its buffer: arrived,
  // but not yet used by the decoder. The step must not be 0, or a wire with bytes in it would
  // never arrive.
  std::size_t have = std::min(step, wire.size());
  std::size_t dropped = 0;
  for (;;) {
    // With the default max of 7, a chunk of 10 bytes takes at least two steps to come out, which
    // tests that the decoder remembers how much of a chunk is left.
    auto s = d.step(wire.substr(dropped, have - dropped), max);
    if (!s) return "ERR:" + s.error().to_string();
    EXPECT_LE(s->data.size(), max);
    body.append(s->data);
    // The skipped bytes are framing that lies before the data, so both have to be dropped.
    // Dropping only the data would show the decoder the same size line again.
    dropped += s->skip + s->data.size();
    if (s->done) {
      // Set only when the body is complete; after an error the caller's value stays as it was.
      if (consumed) *consumed = dropped;
      return body;
    }
    // More bytes are let in only after a step that gave no data, because a step that did may have
    // been cut by max with more still waiting in the window.
    if (s->data.empty()) {
      // Everything has arrived and the decoder still wants more. Without this return the loop
      // would go on forever with an unchanged window.
      if (have == wire.size()) return "<incomplete>";
      have = std::min(wire.size(), have + step);
    }
  }
}

TEST_P(Chunked, WholeBytewiseAndWithTrailingBytes) {
  const ChunkRow& row = GetParam();
  const std::string want = row.error.empty() ? row.body : "ERR:" + row.error;
  // The result must not depend on how the bytes arrive: one piece holding everything and single
  // bytes have to give the same body or the same error text.
  for (std::size_t step : {row.wire.size(), std::size_t{1}}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(decode(row.wire, step, nullptr), want);
  }
  std::size_t consumed = 0;
  const std::string next = "GET / HTTP/1.1\r\n\r\n";
  // A second request directly behind the body must change neither the body nor the error, even
  // when a 3-byte piece spans the border between the two.
  EXPECT_EQ(decode(row.wire + next, 3, &consumed), want);
  if (row.error.empty()) {
    // The decoder has to stop at the exact end of the body, or the next request would lose its
    // first bytes. For one_chunk that is 15 of the 33 bytes offered.
    EXPECT_EQ(consumed, row.wire.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, Chunked, ::testing::ValuesIn(kChunkRows),
                         [](const auto& info) { return std::string(info.param.name); });

// A body of any size passes through a buffer that holds one arrival at a time: nothing of the body
// is kept, so there is no limit on its size.
TEST(BodyDecoding, LargeChunkedBodyNeedsNoMoreThanWhatArrives) {
  std::string wire;
  // The size is hexadecimal, so each of the 17 chunks is 1048576 bytes. Each has its own letter,
  // from a to q, so that a lost or repeated piece shows in the sum.
  for (int i = 0; i < 17; ++i) wire += "100000\r\n" + std::string(0x100000, static_cast<char>('a' + i)) + "\r\n";
  wire += "0\r\n\r\n";
  BodyDecoder d(BodyFraming{BodyKind::Chunked});
  std::string buffer;
  std::size_t arrived = 0, largest = 0;
  std::uint64_t sum = 0;
  for (;;) {
    auto s = d.step(buffer, 65536);
    ASSERT_TRUE(s) << s.error().to_string();
    // The body is only added up, not stored, in keeping with what the test claims; the sum is
    // compared with one worked out from the chunk sizes.
    for (char c : s->data) sum += static_cast<unsigned char>(c);
    buffer.erase(0, s->skip + s->data.size());
    if (s->done) break;
    // The buffer is refilled only when the decoder can get nothing more out of it, so at most an
    // unfinished piece of framing is left when new bytes are appended.
    if (s->data.empty()) {
      // Makes the test fail rather than loop without end if the decoder asks for more after the
      // whole wire has been handed over.
      ASSERT_LT(arrived, wire.size());
      const std::size_t n = std::min<std::size_t>(65536, wire.size() - arrived);
      buffer.append(wire, arrived, n);
      arrived += n;
      largest = std::max(largest, buffer.size());
    }
  }
  // Counts body bytes only, 17825792 here, without size lines and line ends.
  EXPECT_EQ(d.received(), 17u * 0x100000);
  std::uint64_t want = 0;
  for (int i = 0; i < 17; ++i) want += 0x100000ull * static_cast<unsigned char>('a' + i);
  EXPECT_EQ(sum, want);
  // What may be left over at a refill is part of the CRLF after a chunk and the next size line,
  // together 10 bytes when complete, so 16 bytes over one arrival are enough.
  EXPECT_LE(largest, 65536u + 16u);
}

TEST(BodyDecoding, ContentLengthLeavesWhatFollowsTheBody) {
  // Follows a length of 5 across three steps: "hel" leaves 2, then max allows only "l", and "o"
  // completes the body. The caller drops the used bytes itself, which is why the third input
  // starts at "o".
  BodyDecoder d(BodyFraming{BodyKind::ContentLength, 5});
  auto s = d.step("hel", 100);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->data, "hel");
  EXPECT_FALSE(s->done);
  s = d.step("loGET", 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->data, "l");
  s = d.step("oGET", 100);
  ASSERT_TRUE(s && s->done);
  EXPECT_EQ(s->data, "o");
  // A body framed by its length has nothing around it to skip, and the "GET" after the last byte
  // is left to the caller.
  EXPECT_EQ(s->skip, 0u);
  // A decoder made without framing stands for a message without a body and is finished before its
  // first step.
  EXPECT_TRUE(BodyDecoder().done());
}

TEST(BodyDecoding, EndlessLinesAreRefused) {
  BodyDecoder size_line(BodyFraming{BodyKind::Chunked});
  // Zeros are valid digits and never make the size overflow, so only the length limit can refuse
  // this line, which has no end.
  auto r = size_line.step(std::string(kMaxChunkLine + 1, '0'), 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "HTTP parse error: Chunk line too long");
  BodyDecoder trailers(BodyFraming{BodyKind::Chunked});
  // Here the zero chunk is complete and the trailers never reach their blank line. Each is a valid
  // field of 113 bytes, so it is their number that carries them past the limit.
  std::string wire = "0\r\n";
  while (wire.size() < kMaxChunkLine + 100) wire += "X-Trailer: " + std::string(100, 'v') + "\r\n";
  r = trailers.step(wire, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "HTTP parse error: Chunk line too long");
}

TEST(ChunkSizeLine, UpperCaseHexWithoutLeadingZeros) {
  // The longest line is 16 digits and a CRLF, 18 bytes in all.
  char buf[20];
  // The string is built from the returned length, so the test does not rely on a terminator in the
  // buffer.
  auto line = [&](std::uint64_t n) { return std::string(buf, format_chunk_size_line(n, buf)); };
  EXPECT_EQ(line(255), "FF\r\n");
  EXPECT_EQ(line(0), "0\r\n");
  EXPECT_EQ(line(4096), "1000\r\n");
  EXPECT_EQ(line(UINT64_MAX), "FFFFFFFFFFFFFFFF\r\n");
}

// A request, the application's response fields and the decision expected for them. Flags defaults
// to a body sent with nothing dropped or rewritten, so a row states them only when it differs.
struct FramingRow {
  const char* name;
  std::string request;  // head
  // A list of pairs and not a map, because some rows need the same field on two lines, in a given
  // order.
  std::vector<std::pair<std::string, std::string>> own_headers;
  // Without a value the body is a stream whose length is not known beforehand; 0 is an empty body,
  // which is a different case.
  std::optional<std::uint64_t> known;
  bool close_after;
  // expectations
  std::string extra;  // extra headers but the date, as "name: value|..."
  // In these rows chunked and unframed are never both set, and an unframed body always goes with
  // keep_alive false, since only the close marks its end. Chunked is about the bytes sent:
  // head_unknown_11 announces the coding but expects false, as no body follows.
  bool chunked, unframed, keep_alive;
  std::uint16_t status = 200;
  // "body" when body bytes follow, "drop-cl" / "drop-te" for the application's fields not sent,
  // "app-length" when its content-length frames the body, "rewrite-cl" when it goes out as one
  // value, "mismatch" for a known body that differs from it, "invalid-cl" for a length no client
  // could read (nothing else is decided), "rewrite-te" for codings that lack chunked or repeat it,
  // "uncarried-te" for a coding the client cannot be told of (nothing else is decided either).
  std::string flags = "body";
};

// Puts the flags that are set into one text, in a fixed order with single spaces, so a row must
// list its flags in this same order. A flag missing here would go unchecked in the whole table.
std::string flags_of(const ResponseFraming& f) {
  std::string out;
  auto add = [&](bool on, const char* name) {
    if (!on) return;
    if (!out.empty()) out += ' ';
    out += name;
  };
  add(f.send_body, "body");
  add(f.drop_content_length, "drop-cl");
  add(f.drop_transfer_encoding, "drop-te");
  add(f.length_from_app, "app-length");
  add(f.rewrite_content_length, "rewrite-cl");
  add(f.length_mismatch, "mismatch");
  add(f.invalid_content_length, "invalid-cl");
  add(f.rewrite_codings, "rewrite-te");
  add(f.uncarried_coding, "uncarried-te");
  return out;
}

// These strings have to stay above kFraming: objects at namespace scope in one source file are
// initialised from top to bottom, and the table copies them.
const std::string kGet = "GET / HTTP/1.1\r\n\r\n";
const std::string kHead = "HEAD / HTTP/1.1\r\n\r\n";
const std::string kConnect = "CONNECT h.example:443 HTTP/1.1\r\nHost: h.example:443\r\n\r\n";
// Asks for keep-alive because HTTP/1.0 closes by default; rows using it show whether the response
// itself lets the connection go on.
const std::string kGet10 = "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";

// The values after the name are the request, the application's fields, the known length,
// close_after, the added fields, then chunked, unframed, keep_alive, status and flags. In
// own_length_longer_body_closes the application promises 3 bytes for a body of 11: its length
// still frames the body, the mismatch is flagged, and the connection closes because the promise
// and the body disagree.
const FramingRow kFraming[] = {
    {"known_length_added", kGet, {}, 11, false, "content-length: 11|", false, false, true},
    {"empty_gets_zero_length", kGet, {}, 0, false, "content-length: 0|", false, false, true},
    {"own_length_kept", kGet, {{"content-length", "3"}}, 3, false, "", false, false, true, 200, "body app-length"},
    {"own_length_longer_body_closes", kGet, {{"content-length", "3"}}, 11, false, "connection: close|", false, false,
     false, 200, "body app-length mismatch"},
    {"own_length_shorter_body_closes", kGet, {{"content-length", "30"}}, 11, false, "connection: close|", false,
     false, false, 200, "body app-length mismatch"},
    // A repeated length goes out once; one that no client could read is the application's error.
    {"own_length_list_of_one_number", kGet, {{"content-length", "3, 3"}}, 3, false, "", false, false, true, 200,
     "body app-length rewrite-cl"},
    {"own_length_on_two_lines", kGet, {{"content-length", "3"}, {"content-length", "3"}}, 3, false, "", false, false,
     true, 200, "body app-length rewrite-cl"},
    {"own_length_not_a_number", kGet, {{"content-length", "x"}}, 2, false, "", false, false, false, 200,
     "body invalid-cl"},
    {"own_length_list_that_differs", kGet, {{"content-length", "2, 3"}}, 2, false, "", false, false, false, 200,
     "body invalid-cl"},
    {"own_lengths_that_differ", kGet, {{"content-length", "2"}, {"content-length", "3"}}, 2, false, "", false, false,
     false, 200, "body invalid-cl"},
    {"own_length_beside_codings_still_read", kGet, {{"transfer-encoding", "chunked"}, {"content-length", "x"}}, 2,
     false, "", false, false, false, 200, "body invalid-cl"},
    {"own_chunked_with_known", kGet, {{"transfer-encoding", "chunked"}}, 3, false, "", true, false, true},
    {"own_chunked_drops_own_length", kGet, {{"transfer-encoding", "chunked"}, {"content-length", "3"}}, 3, false, "",
     true, false, true, 200, "body drop-cl"},
    {"unknown_11_chunked", kGet, {}, std::nullopt, false, "transfer-encoding: chunked|", true, false, true},
    {"unknown_11_own_length_frames_the_stream", kGet, {{"content-length", "9"}}, std::nullopt, false, "", false,
     false, true, 200, "body app-length"},
    {"unknown_10_own_length_keeps_the_connection", kGet10, {{"content-length", "9"}}, std::nullopt, false,
     "connection: keep-alive|", false, false, true, 200, "body app-length"},
    // Codings that do not end in chunked get it appended, so the body has an end; chunked under
    // another coding can only be ended by the close.
    {"unknown_11_own_te", kGet, {{"transfer-encoding", "gzip"}}, std::nullopt, false, "", true, false, true, 200,
     "body rewrite-te"},
    {"known_11_own_te", kGet, {{"transfer-encoding", "gzip"}, {"content-length", "3"}}, 3, false, "", true, false,
     true, 200, "body drop-cl rewrite-te"},
    {"own_codings_end_in_chunked", kGet, {{"transfer-encoding", "gzip, chunked"}}, 3, false, "", true, false, true},
    {"own_chunked_under_gzip_closes", kGet, {{"transfer-encoding", "chunked, gzip"}}, 3, false, "connection: close|",
     false, true, false},
    // Chunked repeated at the end is one chunked coding: the body is chunked once.
    {"own_chunked_on_two_lines_once", kGet, {{"transfer-encoding", "chunked"}, {"transfer-encoding", "chunked"}},
     std::nullopt, false, "", true, false, true, 200, "body rewrite-te"},
    {"own_chunked_listed_twice_once", kGet, {{"transfer-encoding", "chunked, chunked"}}, 3, false, "", true, false,
     true, 200, "body rewrite-te"},
    {"own_gzip_then_chunked_twice_once", kGet, {{"transfer-encoding", "gzip, chunked"}, {"transfer-encoding", "Chunked"}},
     3, false, "", true, false, true, 200, "body rewrite-te"},
    {"own_chunked_around_gzip_closes", kGet, {{"transfer-encoding", "chunked, gzip, chunked"}}, 3, false,
     "connection: close|", false, true, false},
    // Identity names no coding: left out of the list, and alone the field is as if not given.
    {"own_identity_alone_own_length_frames", kGet, {{"transfer-encoding", "identity"}, {"content-length", "3"}}, 3,
     false, "", false, false, true, 200, "body drop-te app-length"},
    {"own_identity_alone_unknown_11_chunked", kGet, {{"transfer-encoding", " Identity , IDENTITY"}}, std::nullopt,
     false, "transfer-encoding: chunked|", true, false, true, 200, "body drop-te"},
    {"own_identity_beside_gzip_left_out", kGet, {{"transfer-encoding", "gzip, identity"}}, 3, false, "", true, false,
     true, 200, "body rewrite-te"},
    {"own_identity_before_chunked_left_out", kGet, {{"transfer-encoding", "identity, chunked"}}, 3, false, "", true,
     false, true, 200, "body rewrite-te"},
    {"own_chunked_then_identity_is_trailing", kGet, {{"transfer-encoding", "chunked"}, {"transfer-encoding", "identity"}},
     3, false, "", true, false, true, 200, "body rewrite-te"},
    {"head_own_chunked_under_gzip_keeps", kHead, {{"transfer-encoding", "chunked, gzip"}}, 0, false, "", false, false,
     true, 200, ""},
    // HTTP/1.0 knows no transfer coding: the body goes with its length when known, else to the close.
    {"http10_own_chunked_known", kGet10, {{"transfer-encoding", "chunked"}}, 5, false,
     "content-length: 5|connection: keep-alive|", false, false, true, 200, "body drop-te"},
    {"http10_own_chunked_unknown", kGet10, {{"transfer-encoding", "chunked"}, {"content-length", "5"}}, std::nullopt,
     false, "connection: close|", false, true, false, 200, "body drop-cl drop-te"},
    {"http10_own_chunked_twice_unknown", kGet10, {{"transfer-encoding", "chunked, chunked"}}, std::nullopt, false,
     "connection: close|", false, true, false, 200, "body drop-te"},
    // ... and no other coding can be named to it: the response is the application's error.
    {"http10_own_gzip", kGet10, {{"transfer-encoding", "gzip"}}, 5, false, "", false, false, false, 200,
     "body uncarried-te"},
    {"http10_own_chunked_then_gzip", kGet10, {{"transfer-encoding", "chunked"}, {"transfer-encoding", "gzip"}},
     std::nullopt, false, "", false, false, false, 200, "body uncarried-te"},
    {"http10_own_identity_known", kGet10, {{"transfer-encoding", "identity"}}, 5, false,
     "content-length: 5|connection: keep-alive|", false, false, true, 200, "body drop-te"},
    {"http10_own_identity_own_length_keeps", kGet10, {{"transfer-encoding", "Identity"}, {"content-length", "5"}},
     std::nullopt, false, "connection: keep-alive|", false, false, true, 200, "body drop-te app-length"},
    {"http10_own_identity_unknown", kGet10, {{"transfer-encoding", "identity"}}, std::nullopt, false,
     "connection: close|", false, true, false, 200, "body drop-te"},
    {"http10_own_identity_and_chunked_dropped", kGet10, {{"transfer-encoding", "identity"}, {"transfer-encoding", "chunked"}},
     5, false, "content-length: 5|connection: keep-alive|", false, false, true, 200, "body drop-te"},
    {"http10_own_gzip_beside_identity", kGet10, {{"transfer-encoding", "identity, gzip"}}, 5, false, "", false, false,
     false, 200, "body uncarried-te"},
    {"http10_head_own_gzip", "HEAD / HTTP/1.0\r\n\r\n", {{"transfer-encoding", "gzip"}}, 0, false, "", false, false,
     false, 200, "uncarried-te"},
    {"http10_no_content_own_gzip_dropped", kGet10, {{"transfer-encoding", "gzip"}}, 0, false,
     "connection: keep-alive|", false, false, true, 204, "drop-te"},
    {"http10_head_own_chunked", "HEAD / HTTP/1.0\r\n\r\n", {{"transfer-encoding", "chunked"}}, 0, false,
     "connection: close|", false, false, false, 200, "drop-te"},
    {"unknown_10_unframed", kGet10, {}, std::nullopt, false, "connection: close|", false, true, false},
    {"http10_keep_alive_known", kGet10, {}, 2, false, "content-length: 2|connection: keep-alive|", false, false, true},
    {"http10_own_connection_without_keep_alive_closes", kGet10, {{"connection", "x"}}, 2, false, "content-length: 2|",
     false, false, false},
    {"http10_own_keep_alive", kGet10, {{"connection", "Keep-Alive"}}, 2, false, "content-length: 2|", false, false,
     true},
    {"http10_default_close", "GET / HTTP/1.0\r\n\r\n", {}, 2, false, "content-length: 2|connection: close|", false,
     false, false},
    {"client_close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", {}, 2, false,
     "content-length: 2|connection: close|", false, false, false},
    {"client_close_on_a_second_line", "GET / HTTP/1.1\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", {},
     2, false, "content-length: 2|connection: close|", false, false, false},
    {"client_close_own_connection_header", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", {{"connection", "x"}}, 2,
     false, "content-length: 2|", false, false, false},
    {"error_response_announces_close", kGet, {}, 2, true, "content-length: 2|connection: close|", false, false, false},
    {"response_says_close", kGet, {{"connection", "close"}}, 2, false, "content-length: 2|", false, false, false},
    {"two_framings_close", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", {}, 2,
     false, "content-length: 2|connection: close|", false, false, false},
    // HEAD: the same fields as GET, no body; the application's length stands for the GET's body.
    {"head_keeps_own_length_of_an_empty_body", kHead, {{"content-length", "52428800"}}, 0, false, "", false, false,
     true, 200, "app-length"},
    // HEAD's body is not the GET's: no length is made up from it; one of unknown length is
    // announced as GET's would be.
    {"head_adds_no_length", kHead, {}, 5, false, "", false, false, true, 200, ""},
    {"head_of_an_empty_body_adds_no_length", kHead, {}, 0, false, "", false, false, true, 200, ""},
    {"head_unknown_11", kHead, {}, std::nullopt, false, "transfer-encoding: chunked|", false, false, true, 200, ""},
    // No content: no framing fields at all, none kept, none added.
    {"no_content_204", kGet, {{"content-length", "0"}, {"transfer-encoding", "chunked"}}, 0, false, "", false, false,
     true, 204, "drop-cl drop-te"},
    {"no_content_204_body_not_sent", kGet, {}, 5, false, "", false, false, true, 204, ""},
    {"no_content_204_unreadable_length_dropped", kGet, {{"content-length", "x"}}, 0, false, "", false, false, true,
     204, "drop-cl"},
    {"informational_final_closes", kGet, {{"content-length", "0"}}, 0, false, "connection: close|", false, false,
     false, 103, "drop-cl"},
    {"not_modified_adds_nothing", kGet, {}, 0, false, "", false, false, true, 304, ""},
    {"not_modified_keeps_own_length", kGet, {{"content-length", "7"}}, 0, false, "", false, false, true, 304,
     "app-length"},
    // CONNECT: the connection's last response; a 2xx carries no length, its body goes out raw.
    {"connect_2xx", kConnect, {{"content-length", "10"}}, 10, false, "connection: close|", false, true, false, 200,
     "body drop-cl"},
    {"connect_refused", kConnect, {}, 9, false, "content-length: 9|connection: close|", false, false, false, 403},
};

// The rows run under the suite name Rows/Framing, so the plain tests named Framing further down
// form a suite of their own.
class Framing : public ::testing::TestWithParam<FramingRow> {};

TEST_P(Framing, Decision) {
  const FramingRow& row = GetParam();
  auto parsed = parse_request_head(Bytes::copy_of(row.request), row.request.find("\r\n\r\n"), {});
  ASSERT_TRUE(parsed);
  HttpResponse resp(row.status);
  // Appends rather than sets, so that a repeated name stays on two lines as the row gives it.
  for (const auto& [n, v] : row.own_headers) ASSERT_TRUE(resp.append_header(n, v));
  ResponseFraming f = plan_response(resp, parsed->request, parsed->framing, row.known, row.close_after);
  // Compared before anything else, since the flags also tell whether the remaining fields mean
  // anything.
  EXPECT_EQ(flags_of(f), row.flags);
  if (f.invalid_content_length || f.uncarried_coding) return;  // answered otherwise: nothing else was decided
  // Three slots are enough for the date, one field that frames the body and one connection field,
  // which is the most a row expects.
  HeaderPair buf[3];
  std::string extra;
  bool dated = false;
  for (const auto& h : f.extra_headers(buf)) {
    // The date changes with the clock, so only its presence is checked and it is left out of the
    // compared text.
    if (h.name == "date") {
      dated = true;
      continue;
    }
    extra += std::string(h.name) + ": " + std::string(h.value) + "|";
  }
  EXPECT_TRUE(dated);
  // The comparison includes the order: the framing field comes before connection.
  EXPECT_EQ(extra, row.extra);
  EXPECT_EQ(f.chunked, row.chunked);
  EXPECT_EQ(f.unframed, row.unframed);
  EXPECT_EQ(f.keep_alive, row.keep_alive);
}

INSTANTIATE_TEST_SUITE_P(Rows, Framing, ::testing::ValuesIn(kFraming),
                         [](const auto& info) { return std::string(info.param.name); });

// A response that already has a date must not get a second one.
TEST(Framing, ApplicationDateIsKept) {
  auto parsed = parse_request_head(Bytes::copy_of(kGet), kGet.find("\r\n\r\n"), {});
  ASSERT_TRUE(parsed);
  HttpResponse resp;
  resp.set_header("date", "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_FALSE(plan_response(resp, parsed->request, parsed->framing, 0).add_date);
}

TEST(HttpDate, ImfFixdate) {
  // The formatted text is read with its fixed size and not as a terminated string.
  char text[kHttpDateSize];
  format_http_date(784111777, text);
  EXPECT_EQ(std::string_view(text, kHttpDateSize), "Sun, 06 Nov 1994 08:49:37 GMT");
  // 2000 is divisible by 400 and so a leap year despite being a century, a case that a simpler
  // rule gets wrong.
  format_http_date(951782400, text);  // a leap day
  EXPECT_EQ(std::string_view(text, kHttpDateSize), "Tue, 29 Feb 2000 00:00:00 GMT");
  // The text served is the current second's (the coarse clock may trail by a tick).
  const std::time_t before = std::time(nullptr);
  const std::string now(http_date_now());
  const std::time_t after = std::time(nullptr);
  bool matches = false;
  // The second may change between the calls, so the served text may match any second from one
  // before the first reading up to the last.
  for (std::time_t t = before - 1; t <= after; ++t) {
    format_http_date(t, text);
    matches = matches || now == std::string_view(text, kHttpDateSize);
  }
  EXPECT_TRUE(matches) << now;
}

TEST(LengthGuard, HoldsAStreamToItsLength) {
  // One stream: the promised length if there is one, the pieces offered, what may go out, and the
  // fault text expected at the end.
  struct Row {
    const char* name;
    std::optional<std::uint64_t> limit;
    std::vector<std::string> pieces;
    std::string sent;
    std::string fault;  // empty: none
  };
  const Row rows[] = {
      {"unlimited", std::nullopt, {"abc", "de"}, "abcde", ""},
      {"exact", 5, {"abc", "de"}, "abcde", ""},
      {"longer_is_cut", 4, {"abc", "de", "f"}, "abcd",
       "Response: body longer than its Content-Length of 4 bytes, cut there; connection closed"},
      {"shorter", 9, {"abc", "de"}, "abcde",
       "Response: body of 5 bytes shorter than its Content-Length of 9; connection closed"},
      {"nothing_of_a_promised_body", 1, {}, "",
       "Response: body of 0 bytes shorter than its Content-Length of 1; connection closed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LengthGuard guard(row.limit);
    std::string sent;
    for (const std::string& piece : row.pieces) {
      // Stops as a sender would once the guard takes no more. In longer_is_cut the limit is 4:
      // "abc" passes whole, "de" is cut to "d", and "f" adds nothing.
      if (guard.exhausted()) break;
      sent += guard.admit(piece);
    }
    EXPECT_EQ(sent, row.sent);
    // Asked only after the last piece, because a body that is too short can be told from an
    // unfinished one only when the stream has ended.
    const auto fault = guard.fault();
    EXPECT_EQ(fault ? length_fault_text(*fault, nullptr) : "", row.fault);
  }
}

TEST(LengthGuard, FaultNamesTheRequestAndWhatWasCut) {
  const std::string raw = "PUT /a%20b?secret=1 HTTP/1.1\r\n\r\n";
  auto parsed = parse_request_head(Bytes::copy_of(raw), raw.find("\r\n\r\n"), {});
  ASSERT_TRUE(parsed);
  // The path is shown with its escapes as received and the query is left out, so values carried
  // there do not reach the message. The closing words depend on how the response was cut.
  EXPECT_EQ(length_fault_text({5, 7, true}, &parsed->request, CutResponse::StreamReset),
            "Response to PUT /a%20b: body longer than its Content-Length of 5 bytes, cut there; stream reset");
  // The first number is the promised length and the second the bytes of the body; the final false
  // selects the text for a short body. Without a third argument the text says the connection was
  // closed.
  EXPECT_EQ(length_fault_text({5, 2, false}, &parsed->request),
            "Response to PUT /a%20b: body of 2 bytes shorter than its Content-Length of 5; connection closed");
}

TEST(Framing, InvalidLengthIsExplained) {
  auto parsed = parse_request_head(Bytes::copy_of(kGet), kGet.find("\r\n\r\n"), {});
  ASSERT_TRUE(parsed);
  HeaderMap differ, junk;
  // The values of both lines are joined into one list for the message, and 5 against 6 is what
  // makes them differ; the repeated 5 alone would not.
  differ.add("content-length", "5, 5");
  differ.add("content-length", "6");
  // Digits at the front do not help: the whole value has to be a number.
  junk.add("content-length", "5x");
  EXPECT_EQ(invalid_length_text(differ, &parsed->request),
            "Response to GET /: invalid Content-Length \"5, 5, 6\" (its values differ); answered 500 in its place");
  EXPECT_EQ(invalid_length_text(junk, nullptr),
            "Response: invalid Content-Length \"5x\" (not a number); answered 500 in its place");
}

TEST(BodyLength, KnownLength) {
  EXPECT_EQ(known_body_length(EmptyBody{}), 0u);
  EXPECT_EQ(known_body_length(FullBody{Bytes::copy_of("hello world")}), 11u);
  // A stream's length cannot be known beforehand, which is a different answer from the 0 of an
  // empty body.
  EXPECT_EQ(known_body_length(StreamBody{}), std::nullopt);
  // The process id keeps test processes that run at the same time from sharing a file.
  const std::string path = ::testing::TempDir() + "/mervane_body_length_" + std::to_string(::getpid());
  // The temporary stream is closed at the end of this statement, so all 20 bytes are in the file
  // before its length is asked for.
  std::ofstream(path) << std::string(20, 'x');
  EXPECT_EQ(known_body_length(FileBody{path, 10, 5}), 5u);
  // With no length given the body runs from the offset to the end of the file: 20 - 4 = 16.
  EXPECT_EQ(known_body_length(FileBody{path, 4, std::nullopt}), 16u);
  // An offset past the end gives an empty body; subtracting 40 from 20 unsigned would give a huge
  // length instead.
  EXPECT_EQ(known_body_length(FileBody{path, 40, std::nullopt}), 0u);
  // A file that cannot be found has no known length, which callers can tell apart from an empty
  // one.
  EXPECT_EQ(known_body_length(FileBody{path + ".missing", 0, std::nullopt}), std::nullopt);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace mervane
