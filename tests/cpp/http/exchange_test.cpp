// The pure HTTP/1 exchange decisions: head location, chunked bodies, response framing.
#include <gtest/gtest.h>

#include <fstream>

#include "core/http/exchange.hpp"

namespace mervane {
namespace {

std::uint16_t status_of(const ServerError& e) { return e.parse_status() != 0 ? e.parse_status() : 400; }

TEST(LocateHead, LimitPrefaceAndResumedSearch) {
  std::size_t searched = 0;
  std::string buf = "GET / HTTP/1.1\r\nX: " + std::string(kHeadLimit - 19, 'a');
  ASSERT_EQ(buf.size(), kHeadLimit);
  auto r = locate_head(buf, searched);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);  // exactly the limit without an end: read on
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
  big += std::string(kHeadLimit - big.size() - 1, 'v') + "\r";
  ASSERT_EQ(big.size(), kHeadLimit);
  ASSERT_TRUE(locate_head(big, searched));
  big += "\n\r\n";
  r = locate_head(big, searched);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, big.size() - 4);

  searched = 0;
  r = locate_head(std::string(kH2Preface) + "xyz", searched);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Runtime error: HTTP/2 preface received on HTTP/1.x handler");
  // A preface cut short is not the preface; its first 18 bytes already end a "head".
  searched = 0;
  r = locate_head(kH2Preface.substr(0, 20), searched);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 14u);
}

TEST(LocateHead, BareLineFeedIsRefusedAtOnce) {
  // Wherever the bare LF falls (the first bytes, a resumed search, a 16-byte block), the head is
  // refused without waiting for an end that such a client never sends.
  for (std::size_t at = 0; at < 40; ++at) {
    std::string buf = "GET / HTTP/1.1\r\nHost: a" + std::string(at, 'x');
    buf.insert(at, "\n");
    std::size_t bare = 0;
    while (buf[bare] != '\n' || (bare > 0 && buf[bare - 1] == '\r')) ++bare;
    SCOPED_TRACE(at);
    std::size_t searched = 0;
    for (std::size_t len = 1; len <= buf.size(); ++len) {
      auto r = locate_head(std::string_view(buf).substr(0, len), searched);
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
  auto r = locate_head("GET / HTTP/1.1\r\n\r\nbody\n", searched);
  ASSERT_TRUE(r && *r);
}

TEST(LocateHead, HeadEndAtEveryOffsetAgreesWithPlainSearch) {
  // Decoys that almost end a head, then the real end at each offset across several 16-byte blocks.
  for (std::size_t at = 0; at < 48; ++at) {
    std::string buf = std::string(at, 'x') + "\r\n\r\n" + std::string(21, 'y');
    for (std::size_t k = 0; k + 3 < at; k += 5) buf.replace(k, 3, k % 2 ? "\r\n\r" : "\n\r\n");
    for (std::size_t from : {std::size_t{0}, at / 2, at, at + 1}) {
      SCOPED_TRACE(std::to_string(at) + "/" + std::to_string(from));
      std::size_t plain = std::string_view(buf).find("\r\n\r\n", from);
      auto got = find_head_end(buf, from);
      EXPECT_EQ(got.value_or(std::string::npos), plain);
      EXPECT_EQ(find_head_end(std::string_view(buf).substr(0, at + 3), from), std::nullopt);
    }
  }
}

TEST(Continue, OnlyWhenABodyFollows) {
  auto parse = [](std::string text) {
    auto p = parse_request_head(Bytes::copy_of(text), text.find("\r\n\r\n"), {});
    EXPECT_TRUE(p);
    return std::move(*p);
  };
  auto zero = parse("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n");
  EXPECT_FALSE(wants_continue(zero.request, zero.framing));
  auto ten = parse("POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_TRUE(wants_continue(ten.request, ten.framing));
  EXPECT_EQ(continue_line(ten.request.version), "HTTP/1.0 100 Continue\r\n\r\n");
  EXPECT_EQ(continue_line(HttpVersion::Http11), "HTTP/1.1 100 Continue\r\n\r\n");
}

struct ChunkRow {
  const char* name;
  std::string wire;
  std::string error;  // empty: success
  std::string body;
};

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

// Feeds the wire in pieces of `step`; returns the body, or the error text, or "<incomplete>".
std::string decode(std::string_view wire, std::size_t step, std::size_t* consumed) {
  ChunkedDecoder d;
  std::size_t have = std::min(step, wire.size());
  for (;;) {
    auto p = d.feed(wire.substr(0, have));
    if (!p) return "ERR:" + p.error().to_string();
    if (p->done) {
      if (consumed) *consumed = p->consumed;
      return std::string(d.body().begin(), d.body().end());
    }
    EXPECT_GT(p->want, have);
    if (have == wire.size()) return "<incomplete>";
    have = std::min(wire.size(), std::max(have + step, step == 1 ? have + 1 : have + step));
  }
}

TEST_P(Chunked, WholeBytewiseAndWithTrailingBytes) {
  const ChunkRow& row = GetParam();
  const std::string want = row.error.empty() ? row.body : "ERR:" + row.error;
  for (std::size_t step : {row.wire.size(), std::size_t{1}}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(decode(row.wire, step, nullptr), want);
  }
  std::size_t consumed = 0;
  const std::string next = "GET / HTTP/1.1\r\n\r\n";
  EXPECT_EQ(decode(row.wire + next, 3, &consumed), want);
  if (row.error.empty()) {
    EXPECT_EQ(consumed, row.wire.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, Chunked, ::testing::ValuesIn(kChunkRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkedLimit, SixteenMebibytesAcceptedOneMoreRefusedBeforeData) {
  ChunkedDecoder ok;
  auto p = ok.feed("800000\r\n");  // 8 MiB
  ASSERT_TRUE(p);
  EXPECT_EQ(p->want, 8u + 0x800000 + 2);
  std::string wire = "800000\r\n" + std::string(0x800000, 'x') + "\r\n800000\r\n" + std::string(0x800000, 'y') +
                     "\r\n1\r\n";
  ChunkedDecoder limit;
  auto r = limit.feed(wire);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ServerError::Kind::PayloadTooLarge);
  EXPECT_EQ(r.error().number(), kChunkedBodyLimit);
  ChunkedDecoder exact;
  auto e = exact.feed(wire.substr(0, wire.size() - 3) + "0\r\n\r\n");
  ASSERT_TRUE(e && e->done);
  EXPECT_EQ(exact.body().size(), kChunkedBodyLimit);
}

TEST(ChunkedLimit, EndlessLinesAreRefused) {
  ChunkedDecoder size_line;
  auto r = size_line.feed(std::string(kMaxChunkLine + 1, '0'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "HTTP parse error: Chunk line too long");
  ChunkedDecoder trailers;
  std::string wire = "0\r\n";
  while (wire.size() < kMaxChunkLine + 100) wire += "X-Trailer: " + std::string(100, 'v') + "\r\n";
  r = trailers.feed(wire);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "HTTP parse error: Chunk line too long");
}

TEST(ChunkSizeLine, UpperCaseHexWithoutLeadingZeros) {
  char buf[20];
  auto line = [&](std::uint64_t n) { return std::string(buf, format_chunk_size_line(n, buf)); };
  EXPECT_EQ(line(255), "FF\r\n");
  EXPECT_EQ(line(0), "0\r\n");
  EXPECT_EQ(line(4096), "1000\r\n");
  EXPECT_EQ(line(UINT64_MAX), "FFFFFFFFFFFFFFFF\r\n");
}

struct FramingRow {
  const char* name;
  std::string request;  // head
  std::vector<std::pair<std::string, std::string>> own_headers;
  std::optional<std::uint64_t> known;
  bool close_after;
  // expectations
  std::string extra;  // extra headers as "name: value|..."
  bool chunked, unframed, keep_alive;
};

const FramingRow kFraming[] = {
    {"known_length_added", "GET / HTTP/1.1\r\n\r\n", {}, 11, false, "content-length: 11|", false, false, true},
    {"zero_length_204", "GET / HTTP/1.1\r\n\r\n", {}, 0, false, "content-length: 0|", false, false, true},
    {"own_length_kept", "GET / HTTP/1.1\r\n\r\n", {{"content-length", "3"}}, 3, false, "", false, false, true},
    {"own_length_wrong_closes", "GET / HTTP/1.1\r\n\r\n", {{"content-length", "3"}}, 11, false,
     "connection: close|", false, false, false},
    {"own_length_unreadable_closes", "GET / HTTP/1.1\r\n\r\n", {{"content-length", "x"}}, 0, false,
     "connection: close|", false, false, false},
    {"own_chunked_with_known", "GET / HTTP/1.1\r\n\r\n", {{"transfer-encoding", "chunked"}}, 3, false, "", true, false,
     true},
    {"unknown_11_chunked", "GET / HTTP/1.1\r\n\r\n", {}, std::nullopt, false, "transfer-encoding: chunked|", true,
     false, true},
    {"unknown_11_own_length_still_chunked", "GET / HTTP/1.1\r\n\r\n", {{"content-length", "9"}}, std::nullopt, false,
     "transfer-encoding: chunked|", true, false, true},
    {"unknown_11_own_te", "GET / HTTP/1.1\r\n\r\n", {{"transfer-encoding", "gzip"}}, std::nullopt, false, "", true,
     false, true},
    {"unknown_10_unframed", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", {}, std::nullopt, false,
     "connection: close|", false, true, false},
    {"http10_keep_alive_known", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", {}, 2, false,
     "content-length: 2|", false, false, true},
    {"http10_default_close", "GET / HTTP/1.0\r\n\r\n", {}, 2, false, "content-length: 2|connection: close|", false,
     false, false},
    {"client_close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", {}, 2, false,
     "content-length: 2|connection: close|", false, false, false},
    {"client_close_own_connection_header", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", {{"connection", "x"}}, 2,
     false, "content-length: 2|", false, false, false},
    {"error_response_announces_close", "GET / HTTP/1.1\r\n\r\n", {}, 2, true, "content-length: 2|connection: close|",
     false, false, false},
    {"response_says_close", "GET / HTTP/1.1\r\n\r\n", {{"connection", "close"}}, 2, false, "content-length: 2|", false,
     false, false},
    {"two_framings_close", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", {}, 2,
     false, "content-length: 2|connection: close|", false, false, false},
};

class Framing : public ::testing::TestWithParam<FramingRow> {};

TEST_P(Framing, Decision) {
  const FramingRow& row = GetParam();
  auto parsed = parse_request_head(Bytes::copy_of(row.request), row.request.find("\r\n\r\n"), {});
  ASSERT_TRUE(parsed);
  HttpResponse resp;
  for (const auto& [n, v] : row.own_headers) resp.set_header(n, v);
  ResponseFraming f = plan_response(resp, parsed->request, parsed->framing, row.known, row.close_after);
  HeaderPair buf[2];
  std::string extra;
  for (const auto& h : f.extra_headers(buf)) extra += std::string(h.name) + ": " + std::string(h.value) + "|";
  EXPECT_EQ(extra, row.extra);
  EXPECT_EQ(f.chunked, row.chunked);
  EXPECT_EQ(f.unframed, row.unframed);
  EXPECT_EQ(f.keep_alive, row.keep_alive);
}

INSTANTIATE_TEST_SUITE_P(Rows, Framing, ::testing::ValuesIn(kFraming),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BodyLength, KnownLengthAndAccessSize) {
  EXPECT_EQ(known_body_length(EmptyBody{}), 0u);
  EXPECT_EQ(known_body_length(FullBody{Bytes::copy_of("hello world")}), 11u);
  EXPECT_EQ(access_size(FullBody{Bytes::copy_of("hello world")}), 11u);
  EXPECT_EQ(known_body_length(StreamBody{}), std::nullopt);
  EXPECT_EQ(access_size(StreamBody{}), 0u);
  const std::string path = ::testing::TempDir() + "/mervane_body_length_" + std::to_string(::getpid());
  std::ofstream(path) << std::string(20, 'x');
  EXPECT_EQ(known_body_length(FileBody{path, 10, 5}), 5u);
  EXPECT_EQ(access_size(FileBody{path, 10, 5}), 5u);
  EXPECT_EQ(known_body_length(FileBody{path, 4, std::nullopt}), 16u);
  EXPECT_EQ(known_body_length(FileBody{path, 40, std::nullopt}), 0u);
  EXPECT_EQ(access_size(FileBody{path, 4, std::nullopt}), 0u);
  EXPECT_EQ(known_body_length(FileBody{path + ".missing", 0, std::nullopt}), std::nullopt);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace mervane
