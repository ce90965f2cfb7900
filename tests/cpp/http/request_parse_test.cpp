// Request-head parsing: each row runs whole, byte by byte through the head search, and with a
// following request's bytes behind it; all three must agree.
#include <gtest/gtest.h>

#include <string>

#include "core/http/exchange.hpp"
#include "core/http/request.hpp"
#include "core/http/request_checks.hpp"
#include "core/runtime/buffer_pool.hpp"

namespace mervane {
namespace {

// The defaults describe an accepted GET / over HTTP/1.1 without query or body, so a row lists just
// what differs. A row sets error when the head does not parse, or refusal when it parses but must
// be turned down; with error set, expect_row ignores the remaining fields.
struct HeadRow {
  const char* name;
  std::string input;
  // Expected outcome: empty error means success.
  std::string error = "";
  HttpMethod method = HttpMethod::GET;
  std::string path = "/";
  std::optional<std::string> query = std::nullopt;
  HttpVersion version = HttpVersion::Http11;
  BodyKind body = BodyKind::None;
  std::uint64_t length = 0;
  bool conflicting = false;
  // A well-formed head whose framing is refused: the error's display text.
  std::string refusal = "";
  // The Host value the request carries, when the row checks it.
  std::optional<std::string> host = std::nullopt;
};

// headers must be whole lines ending in CRLF, because the builder adds just the CRLF of the blank
// line. An empty refusal means the framing is accepted. Refused rows keep the defaults None and 0,
// which makes them also check that no body is announced.
HeadRow post(const char* name, std::string headers, std::string refusal, BodyKind body = BodyKind::None,
             std::uint64_t length = 0, bool conflicting = false, std::string version = "HTTP/1.1") {
  return {.name = name, .input = "POST /p " + version + "\r\n" + headers + "\r\n", .method = HttpMethod::POST,
          .path = "/p", .version = version == "HTTP/1.0" ? HttpVersion::Http10 : HttpVersion::Http11,
          .body = body, .length = length, .conflicting = conflicting, .refusal = std::move(refusal)};
}

// Pairs a raw target with the path and query the parser must split out of it.
HeadRow target(const char* name, std::string target, std::string path, std::optional<std::string> query) {
  return {.name = name, .input = "GET " + target + " HTTP/1.1\r\n\r\n", .path = std::move(path),
          .query = std::move(query)};
}

// The head parses and the path is expected to hold the whole target unsplit, as with
// a.example:443. The refusal is carried beside the request.
HeadRow refused_target(const char* name, std::string text) {
  HeadRow row = target(name, text, text, std::nullopt);
  row.refusal = "HTTP parse error: Invalid request target";
  return row;
}

// With host left out, expect_row skips the Host comparison, which suits the rows that end in a
// refusal.
HeadRow hosted(const char* name, std::string target, std::string headers, std::string refusal,
               std::optional<std::string> host = std::nullopt, std::string path = "/p") {
  return {.name = name, .input = "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n", .path = std::move(path),
          .refusal = std::move(refusal), .host = std::move(host)};
}

// These strings must stay above kRows, which copies them during its own initialisation. Objects at
// namespace scope in one file are initialised in order of definition.
const std::string kBadLength = "HTTP parse error: Invalid Content-Length";
const std::string kBadCoding = "HTTP parse error: Invalid Transfer-Encoding";

// Rows with 64 and 65 lines pin the header limit from both sides. The larger head is still small:
// 16 + 10 * 9 + 55 * 10 + 2 = 658 bytes.
std::string many_headers(int n) {
  std::string s = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < n; ++i) s += "X-H" + std::to_string(i) + ": v\r\n";
  return s + "\r\n";
}

// A length of 2^64 - 1 is accepted and one more is refused, so overflow must be detected rather
// than wrapped. length_zero expects BodyKind::None, the same as no length at all. HTTP/1.7 is
// reported as 1.1, HTTP/2.0 is an unsupported version, and HTTP/1 is a syntax error. The refusal
// rows parse successfully, whereas rows with a text in the third column do not yield a request.
const HeadRow kRows[] = {
    {"simple_get", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", ""},
    {"query", "GET /a?b=1&c HTTP/1.1\r\n\r\n", "", HttpMethod::GET, "/a", "b=1&c"},
    {"empty_query_kept", "GET /a? HTTP/1.1\r\n\r\n", "", HttpMethod::GET, "/a", ""},
    {"second_question_mark_in_query", "GET /a?x?y HTTP/1.1\r\n\r\n", "", HttpMethod::GET, "/a", "x?y"},
    {"lower_case_method", "get / HTTP/1.1\r\n\r\n", "Invalid HTTP method: get"},
    {"http10", "HEAD /x HTTP/1.0\r\n\r\n", "", HttpMethod::HEAD, "/x", std::nullopt, HttpVersion::Http10},
    {"other_minor_is_11", "GET / HTTP/1.7\r\n\r\n", ""},
    {"leading_empty_line_ignored", "\r\nGET / HTTP/1.1\r\n\r\n", ""},
    {"unknown_method", "PROPFIND / HTTP/1.1\r\n\r\n", "Invalid HTTP method: PROPFIND"},
    {"http2_version", "GET / HTTP/2.0\r\n\r\n", "Invalid HTTP version: HTTP/2.0"},
    {"http09_version", "GET / HTTP/0.9\r\nHost: a\r\n\r\n", "Invalid HTTP version: HTTP/0.9"},
    {"version_without_minor", "GET / HTTP/1\r\n\r\n", "HTTP parse error: Invalid HTTP request: invalid HTTP version"},
    {"no_version", "GET /\r\n\r\n", "HTTP parse error: Invalid HTTP request: invalid token"},
    {"long_version", "GET / HTTP/1.10\r\n\r\n", "HTTP parse error: Invalid HTTP request: invalid HTTP version"},
    {"bad_version_text", "GET / HTTX/1.1\r\n\r\n", "HTTP parse error: Invalid HTTP request: invalid HTTP version"},
    {"space_before_colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n",
     "HTTP parse error: Invalid HTTP request: invalid header name"},
    {"obs_fold", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", "HTTP parse error: Invalid HTTP request: invalid header name"},
    {"control_in_value", "GET / HTTP/1.1\r\nA: b\x01\r\n\r\n",
     "HTTP parse error: Invalid HTTP request: invalid header value"},
    {"bare_cr_in_value", "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", "HTTP parse error: Invalid HTTP request: invalid new line"},
    {"bare_lf_line", "GET / HTTP/1.1\nA: b\r\n\r\n", "HTTP parse error: Invalid HTTP request: invalid new line"},
    {"double_space", "GET  / HTTP/1.1\r\n\r\n", "HTTP parse error: Invalid HTTP request: invalid token"},
    {"bad_method_char", "G(T / HTTP/1.1\r\n\r\n", "HTTP parse error: Invalid HTTP request: invalid token"},
    {"control_in_target", "GET /\x01 HTTP/1.1\r\n\r\n", "HTTP parse error: Invalid HTTP request: invalid token"},
    // Long values and targets, with the interesting byte past the first 16-byte block.
    {"long_value_tab_and_high_bytes", "GET / HTTP/1.1\r\nUser-Agent: Mozilla/5.0 (X11)\tGecko \xc3\xa9\xff " +
     std::string(40, 'z') + "\r\n\r\n", ""},
    {"long_value_ctl_late", "GET / HTTP/1.1\r\nX-Long: " + std::string(37, 'a') + "\x02" + std::string(9, 'b') +
     "\r\n\r\n", "HTTP parse error: Invalid HTTP request: invalid header value"},
    {"long_value_del_late", "GET / HTTP/1.1\r\nX-Long: " + std::string(33, 'a') + "\x7f\r\n\r\n",
     "HTTP parse error: Invalid HTTP request: invalid header value"},
    {"long_target_ctl_late", "GET /" + std::string(40, 'p') + "\x7f HTTP/1.1\r\n\r\n",
     "HTTP parse error: Invalid HTTP request: invalid token"},
    {"long_target", "GET /" + std::string(40, 'p') + "?" + std::string(20, 'q') + " HTTP/1.1\r\n\r\n", "",
     HttpMethod::GET, "/" + std::string(40, 'p'), std::string(20, 'q')},
    {"64_headers", many_headers(64), ""},
    {"65_headers", many_headers(65), "HTTP parse error: Invalid HTTP request: too many headers"},
    {"content_length", "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "", HttpMethod::POST, "/p", std::nullopt,
     HttpVersion::Http11, BodyKind::ContentLength, 5},
    {"repeated_equal_lengths", "PUT / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", "",
     HttpMethod::PUT, "/", std::nullopt, HttpVersion::Http11, BodyKind::ContentLength, 5},
    // Content-Length: digits only, and only one value however it is repeated.
    post("length_list_of_equal_values", "Content-Length: 35, 35\r\n", "", BodyKind::ContentLength, 35),
    post("length_zero", "Content-Length: 0\r\n", ""),
    post("length_max", "Content-Length: 18446744073709551615\r\n", "", BodyKind::ContentLength, UINT64_MAX),
    post("length_letters", "Content-Length: abc\r\n", kBadLength),
    post("length_negative", "Content-Length: -35\r\n", kBadLength),
    post("length_plus", "Content-Length: +5\r\n", kBadLength),
    post("length_hex", "Content-Length: 0x23\r\n", kBadLength),
    post("length_empty", "Content-Length:\r\n", kBadLength),
    post("length_two_numbers", "Content-Length: 35 35\r\n", kBadLength),
    post("length_list_of_different_values", "Content-Length: 35, 36\r\n", kBadLength),
    post("length_empty_list_element", "Content-Length: 35,\r\n", kBadLength),
    post("length_decimal_point", "Content-Length: 35.0\r\n", kBadLength),
    post("length_beyond_64_bits", "Content-Length: 18446744073709551616\r\n", kBadLength),
    post("length_not_utf8", "Content-Length: 3\xff\r\n", kBadLength),
    post("lengths_that_differ", "Content-Length: 5\r\nContent-Length: 7\r\n",
         "HTTP parse error: Conflicting Content-Length headers"),
    post("bad_length_beside_chunked", "Transfer-Encoding: chunked\r\nContent-Length: x\r\n", kBadLength),
    // Transfer-Encoding: all lines form one list whose final coding must be chunked, once.
    post("chunked_any_case", "Transfer-Encoding: Chunked\r\n", "", BodyKind::Chunked),
    post("chunked_after_empty_elements", "Transfer-Encoding: , chunked ,\r\n", "", BodyKind::Chunked),
    post("chunked_beats_length_and_conflicts", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "",
         BodyKind::Chunked, 0, true),
    post("chunked_on_http10_conflicts", "Transfer-Encoding: chunked\r\n", "", BodyKind::Chunked, 0, true, "HTTP/1.0"),
    post("coding_empty", "Transfer-Encoding:\r\n", kBadCoding),
    post("coding_quoted", "Transfer-Encoding: \"chunked\"\r\n", kBadCoding),
    post("coding_with_parameter", "Transfer-Encoding: chunked;q=1\r\n", kBadCoding),
    post("chunked_not_last", "Transfer-Encoding: chunked, identity\r\n", kBadCoding),
    post("chunked_twice", "Transfer-Encoding: chunked, chunked\r\n", kBadCoding),
    post("chunked_twice_over_two_lines", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", kBadCoding),
    post("chunked_line_then_another_coding", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", kBadCoding),
    post("coding_prefix_is_not_chunked", "Transfer-Encoding: xchunked\r\n",
         "HTTP parse error: Unsupported transfer coding: xchunked"),
    post("unimplemented_coding", "Transfer-Encoding: gzip\r\n", "HTTP parse error: Unsupported transfer coding: gzip"),
    post("unimplemented_coding_before_chunked", "Transfer-Encoding: gzip, Chunked\r\n",
         "HTTP parse error: Unsupported transfer coding: gzip"),
    post("second_line_counts", "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n",
         "HTTP parse error: Unsupported transfer coding: identity"),
    // Targets: absolute form gives the URI's path and query; a fragment is dropped.
    target("absolute_form", "http://a.example/p?q=1", "/p", "q=1"),
    target("absolute_form_https_port", "https://a.example:8443/a/b", "/a/b", std::nullopt),
    target("absolute_form_without_path", "http://a.example", "/", std::nullopt),
    target("absolute_form_query_without_path", "http://a.example?x", "/", "x"),
    target("fragment_dropped", "/p?q=1#frag?x", "/p", "q=1"),
    target("fragment_before_query", "/p#f?q", "/p", std::nullopt),
    target("absolute_form_fragment", "http://a.example/p#f", "/p", std::nullopt),
    // Forms that are not GET's (RequestTarget.FormMustFitTheMethod has them with their methods).
    refused_target("asterisk_form_of_get", "*"),
    refused_target("authority_form_of_get", "a.example:443"),
    // Host: one line holding one valid host; an absolute-form target's authority overrides it.
    hosted("host_kept_as_sent", "/p", "Host: A.Example:80\r\n", "", "A.Example:80"),
    hosted("host_lines_two", "/p", "Host: a\r\nX: y\r\nHOST: a\r\n", "HTTP parse error: Multiple Host headers"),
    hosted("host_list", "/p", "Host: a, b\r\n", "HTTP parse error: Invalid Host header"),
    hosted("host_empty_with_origin_form", "/p", "Host:\r\n", "", ""),
    hosted("absolute_form_authority_wins", "http://a.example:8080/p", "Host: b.example\r\n", "", "a.example:8080"),
    hosted("absolute_form_empty_host", "http://a.example/p", "Host:\r\n", "HTTP parse error: Invalid Host header"),
    hosted("absolute_form_invalid_authority", "http://a,b/p", "Host: a\r\n",
           "HTTP parse error: Invalid authority in request target"),
    hosted("absolute_form_without_authority_keeps_host", "http:///p", "Host: b\r\n", "", "b"),
    hosted("framing_refused_before_host", "/p", "Host: a\r\nHost: b\r\nContent-Length: x\r\n", kBadLength),
};

// Must return void, since ASSERT macros leave the function with a plain return. That return ends
// just this helper and not the calling test, so the remaining passes over the row still run.
void expect_row(const HeadRow& row, const Result<ParsedHead>& got) {
  if (!row.error.empty()) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), row.error);
    // A failed parse leaves no request to compare.
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  // Compared as text, with "" for none, so an unexpected refusal prints its message instead of a
  // bare mismatch.
  EXPECT_EQ(got->refusal() ? got->refusal()->to_string() : "", row.refusal);
  const HttpRequest& r = got->request;
  EXPECT_EQ(r.method, row.method);
  EXPECT_EQ(r.path, row.path);
  // Presence is compared apart from content, because /a? has an empty query while /a has none.
  EXPECT_EQ(r.query.has_value(), row.query.has_value());
  // Dereferencing needs both sides present; a mismatch has already been reported above.
  if (row.query && r.query) {
    EXPECT_EQ(*r.query, *row.query);
  }
  EXPECT_EQ(r.version, row.version);
  EXPECT_EQ(got->framing.kind, row.body);
  // Stays 0 for chunked bodies even when a Content-Length is given, as in
  // chunked_beats_length_and_conflicts.
  EXPECT_EQ(got->framing.length, row.length);
  // Set in the rows where chunked stands beside a length or arrives on HTTP/1.0. Such a head is
  // still accepted with a chunked body; the strict check in check_request_framing is what turns a
  // chunked request with a length down.
  EXPECT_EQ(got->framing.conflicting, row.conflicting);
  if (row.host) {
    // For an absolute-form target this is the authority from the target, so b.example in the
    // header reads back as a.example:8080.
    EXPECT_EQ(r.get_header("host"), *row.host);
  }
}

// Feeds `bytes` to a pooled buffer in pieces of `step` and parses the first head found.
Result<ParsedHead> parse_through_buffer(std::string_view bytes, std::size_t step, std::string* rest) {
  BufferPool pool(4096);
  PooledBuffer buf = pool.acquire();
  // The same variable is handed to locate_head on each round and is not reset between pieces.
  std::size_t searched = 0;
  std::size_t fed = 0;
  for (;;) {
    // Searching comes before feeding, so the first round sees an empty buffer, which must count as
    // no head yet rather than an error.
    auto located = locate_head(buf->view(), searched);
    // An error from the search is passed on like one from the parser, so a row does not depend on
    // which of the two refuses the head.
    if (!located) return fail(located.error());
    if (*located) {
      // This is the offset of the four bytes CRLF CRLF, which belong to the head and are cut off
      // with it. For "GET / HTTP/1.1" and a blank line, end is 14 and the head takes 18 bytes.
      std::size_t end = **located;
      Bytes head = buf->split_front(end + 4);
      // Read after the split, so it holds just the bytes behind the head.
      if (rest) *rest = std::string(buf->view());
      return parse_request_head(std::move(head), end, PeerAddress::v4(127, 0, 0, 1, 5000));
    }
    // Checked after the search so that the last piece is searched too before giving up. Without
    // this exit, input lacking a blank line would loop forever.
    if (fed >= bytes.size()) return fail(ServerError::http_parse_error("no head end"));
    // The last piece may be shorter than step: with 27 bytes and a step of 7, the fourth piece has
    // 6.
    std::size_t n = std::min(step, bytes.size() - fed);
    // EXPECT rather than ASSERT, because this function returns a value.
    EXPECT_TRUE(buf->append(bytes.substr(fed, n)).has_value());
    fed += n;
  }
}

class HeadParse : public ::testing::TestWithParam<HeadRow> {};

// The three passes differ in where the input is cut, and none of those cuts may change the
// outcome.
TEST_P(HeadParse, WholeBytewiseAndWithTrailingBytes) {
  const HeadRow& row = GetParam();
  {
    SCOPED_TRACE("whole");
    // A step as long as the input delivers it in one append.
    expect_row(row, parse_through_buffer(row.input, row.input.size(), nullptr));
  }
  {
    SCOPED_TRACE("byte by byte");
    expect_row(row, parse_through_buffer(row.input, 1, nullptr));
  }
  {
    SCOPED_TRACE("trailing bytes");
    std::string rest;
    const std::string next = "GET /next HTTP/1.1\r\n\r\n";
    // A step of 7 lets one piece hold both the end of this head and the start of the next request.
    auto got = parse_through_buffer(row.input + next, 7, &rest);
    expect_row(row, got);
    // rest is written when a head has been cut off, so it is not compared after a failure.
    if (got) {
      // Feeding stops once the head is found, so rest usually holds just a few bytes of next, or
      // none; both sides are cut to the shorter length. For simple_get the head is 27 bytes and
      // four pieces bring 28, so rest is "G" and is compared with "G".
      EXPECT_EQ(rest.substr(0, next.size()), next.substr(0, rest.size()));
    }
  }
}

// A name may begin with a digit, as 64_headers does, because gtest puts it after a slash at the
// end of the test name.
INSTANTIATE_TEST_SUITE_P(Rows, HeadParse, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HeadParsing, HeaderNamesLowerCasedValuesUntouched) {
  std::string text = "GET / HTTP/1.1\r\nContent-Type:   Text/HTML  \r\nX-Empty:\r\nHOST: h\r\n\r\n";
  // The text ends with CRLF CRLF, so its size less 4 is the head's end offset.
  auto got = parse_request_head(Bytes::copy_of(text), text.size() - 4, {});
  ASSERT_TRUE(got);
  const auto& h = got->request.headers;
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].name, "content-type");
  // The spaces around the value are trimmed, while the capitals inside it stay.
  EXPECT_EQ(h[0].value, "Text/HTML");
  EXPECT_EQ(h[1].value, "");
  // Lookup ignores the case of the name asked for, although the stored names are lower case.
  EXPECT_EQ(got->request.get_header("Host"), "h");
  EXPECT_EQ(got->request.get_header("CONTENT-TYPE"), "Text/HTML");
  EXPECT_FALSE(got->request.get_header("accept"));
  // Values are views into the head, not copies.
  EXPECT_GE(h[0].value.data(), got->request.head.data());
  // The pointer lies inside the request's own head, so that storage has to live as long as the
  // header values are used.
  EXPECT_LT(h[0].value.data(), got->request.head.data() + got->request.head.size());
}

TEST(HeadParsing, VeryLongHeaderNamesAreLowerCasedToo) {
  // Names totalling well over a few KiB, one of them straddling any internal staging size.
  std::string text = "GET / HTTP/1.1\r\n";
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) {
    // The names run from 702 to 713 bytes, 8490 in all. Each repeats its own letter from A to L,
    // so a name copied to another's place would show.
    names.push_back("X-" + std::string(700 + i, static_cast<char>('A' + i)));
    text += names.back() + ": v" + std::to_string(i) + "\r\n";
  }
  text += "\r\n";
  auto got = parse_request_head(Bytes::copy_of(text), text.size() - 4, {});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->request.headers.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string lower = names[i];
    // std::tolower is undefined for negative values other than EOF, hence the detour through
    // unsigned char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(got->request.headers[i].name, lower);
    // Looks up by the original upper-case name, so long names go through the case-blind comparison
    // as well.
    EXPECT_EQ(got->request.get_header(names[i]), "v" + std::to_string(i));
  }
}

TEST(HeadParsing, PartialHeadWhenBlankLineMissing) {
  std::string text = "GET / HTTP/1.1\r\nHost: a\r\n";
  // The end offset is set to the text's size, where no blank line follows. The parser must notice
  // this itself instead of relying on the caller's offset.
  auto got = parse_request_head(Bytes::copy_of(text), text.size(), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "HTTP parse error: Partial HTTP request");
}

// Checks the value's syntax apart from its use. The empty value is valid here and accepted with an
// origin-form target, yet absolute_form_empty_host shows it refused beside an absolute one.
TEST(HostValue, Table) {
  const char* const valid[] = {
      "", "a", "a.example", "a.example:8080", "A-b_c~d.e", "xn--bcher-kva.example", "127.0.0.1:1", "a:65535",
      "a%2Db", "a!$&'()*+;=b", "[::1]", "[::1]:443", "[2001:db8::ffff:1.2.3.4]", "[v1.x:y]",
  };
  // The near misses sit just past a valid row: port 65536 after 65535, a percent sign without two
  // hex digits, a bracketed address without its closing bracket, and IPv4 inside brackets.
  const char* const invalid[] = {
      "a,b", "a, b", "a b", "a\tb", ":80", "a:", "a:65536", "a:123456", "a:+1", "a:80:80", "u@a", "a/b", "a?b",
      "a#b", "a%2", "a%zz", "\xc3\xa9.example", "[::1", "[::1]x", "[::1]:", "[]", "[1.2.3.4]",
      "[fe80::1%25eth0]", "[v.x]", "[v1.]",
  };
  for (const char* v : valid) EXPECT_TRUE(is_valid_host(v)) << v;
  for (const char* v : invalid) EXPECT_FALSE(is_valid_host(v)) << v;
  // The explicit length keeps the NUL in the view. Built from the pointer alone, it would end at
  // "a", which is valid.
  EXPECT_FALSE(is_valid_host(std::string_view("a\0b", 3)));
}

// A single leading plus is accepted here, but length_plus refuses the same text as a
// Content-Length. The header therefore needs a stricter digits-only rule than parse_decimal
// applies.
TEST(DecimalRule, Table) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  // Leading zeros are harmless, so 007 gives 7. The largest 64-bit value passes and its successor
  // gives nullopt rather than wrapping to 0.
  const Case cases[] = {{"5", 5},          {"+5", 5},       {"0", 0},       {"007", 7},
                        {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
                        {"-5", std::nullopt}, {"+", std::nullopt}, {"", std::nullopt}, {"0x5", std::nullopt},
                        {" 5", std::nullopt}, {"5 ", std::nullopt}, {"++5", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_decimal(c.text), c.want);
  }
}

// headers follows the same rule as in post: complete lines, each with its CRLF. The head has to
// parse because the result is dereferenced, but a framing refusal is ignored, which lets
// "Content-Length: abc" reach the helper under test.
HttpRequest request_with(std::string headers, std::string version = "HTTP/1.1") {
  std::string text = "GET / " + version + "\r\n" + headers + "\r\n";
  auto got = parse_request_head(Bytes::copy_of(text), text.size() - 4, {});
  EXPECT_TRUE(got) << text;
  return std::move(got->request);
}

TEST(RequestHelpers, KeepAliveExpectContinueAndLength) {
  // Without a Connection header the version decides: HTTP/1.1 stays open and HTTP/1.0, below,
  // closes.
  EXPECT_TRUE(request_with("").is_keep_alive());
  EXPECT_FALSE(request_with("Connection: Close\r\n").is_keep_alive());
  // A list holding closed also ends the connection, even with keep-alive beside it.
  EXPECT_FALSE(request_with("Connection: keep-alive, closed\r\n").is_keep_alive());
  EXPECT_FALSE(request_with("", "HTTP/1.0").is_keep_alive());
  EXPECT_TRUE(request_with("Connection: Keep-Alive\r\n", "HTTP/1.0").is_keep_alive());
  // Every Connection line counts, and a CONNECT is always the last request.
  EXPECT_FALSE(request_with("Connection: keep-alive\r\nConnection: close\r\n").is_keep_alive());
  EXPECT_FALSE(request_with("Connection: upgrade\r\nConnection: close\r\n").is_keep_alive());
  // HTTP/1.0 needs an explicit keep-alive, and a close on another line still overrides it.
  EXPECT_FALSE(request_with("Connection: keep-alive\r\nConnection: close\r\n", "HTTP/1.0").is_keep_alive());
  EXPECT_TRUE(request_with("Connection: te\r\nConnection: keep-alive\r\n", "HTTP/1.0").is_keep_alive());
  EXPECT_TRUE(request_with("Expect: 100-Continue\r\n").expects_continue());
  EXPECT_TRUE(request_with("Expect: foo, 100-continue\r\n").expects_continue());
  EXPECT_FALSE(request_with("Expect: 200-ok\r\n").expects_continue());
  // Zero is a real length and must stay distinct from nullopt, which the unreadable value below
  // gives.
  EXPECT_EQ(request_with("Content-Length: 0\r\n").content_length(), 0u);
  EXPECT_EQ(request_with("Content-Length: abc\r\n").content_length(), std::nullopt);
  EXPECT_TRUE(header_has_token("keep-alive, Upgrade", "upgrade"));
  // Tokens are compared whole, so a longer word that starts with the token does not count.
  EXPECT_FALSE(header_has_token("upgrades", "upgrade"));
}

TEST(RequestRecord, FromPartsOwnsCopies) {
  std::string target = "/p?q=1";
  std::string name = "Content-Type", value = "a/b";
  std::pair<std::string_view, std::string_view> headers[] = {{name, value}};
  HttpRequest r = HttpRequest::from_parts(HttpMethod::POST, HttpVersion::Http20, {}, target, headers);
  // The new text has the same six characters as the old, so it normally lands in the same memory.
  // A request that had kept views of target would read X's; name gets the same treatment with
  // twelve.
  target.assign("XXXXXX");
  name.assign("XXXXXXXXXXXX");
  HttpRequest copy = r;
  // Drops the source of the copy, so copy must hold or share ownership of the bytes its fields
  // point into.
  r = HttpRequest{};
  EXPECT_EQ(copy.path, "/p");
  EXPECT_EQ(copy.query, "q=1");
  EXPECT_EQ(copy.get_header("content-type"), "a/b");
  EXPECT_EQ(copy.share(copy.path), "/p");
}

TEST(Method, NamesAreCaseSensitive) {
  EXPECT_EQ(parse_method("OPTIONS"), HttpMethod::OPTIONS);
  for (std::string_view text : {"get", "GeT", "propfind"}) {
    auto bad = parse_method(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().kind(), ServerError::Kind::InvalidHttpMethod);
    // The error keeps the method as it was sent, with its case unchanged.
    EXPECT_EQ(bad.error().text(), text);
  }
}

// Each target form with the methods it is for; anything else is refused before the application.
TEST(RequestTarget, FormMustFitTheMethod) {
  // line is method and target; the loop adds the version and a Host, so the target's form is what
  // decides.
  struct Row {
    std::string line;
    bool accepted;
  };
  // OPTIONS takes the asterisk just as the whole target, so *x is refused. CONNECT needs a host
  // with a port, so both h.example and "h.example:" fail, and it accepts none of the other forms
  // tried.
  const Row rows[] = {
      {"GET /a/b", true},
      {"GET http://h.example/a", true},
      {"GET a/b", false},
      {"GET *", false},
      {"OPTIONS *", true},
      {"OPTIONS *x", false},
      {"GET h.example:443", false},
      {"CONNECT h.example:443", true},
      {"CONNECT [::1]:443", true},
      {"CONNECT h.example", false},
      {"CONNECT h.example:", false},
      {"CONNECT /a", false},
      {"CONNECT http://h.example:443/", false},
      {"CONNECT *", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    const std::string text = row.line + " HTTP/1.1\r\nHost: h\r\n\r\n";
    auto parsed = parse_request_head(Bytes::copy_of(text), text.size() - 4, {});
    // A misfit form is still a well-formed head: parsing succeeds, and the verdict comes from
    // refusal().
    ASSERT_TRUE(parsed);
    auto refusal = parsed->refusal();
    EXPECT_EQ(!refusal, row.accepted);
    if (refusal) {
      EXPECT_EQ(refusal->to_string(), "HTTP parse error: Invalid request target");
    }
  }
  // Bytes outside visible ASCII are no part of a target, wherever they stand in it.
  for (const std::string& target : {std::string("/caf\xc3\xa9"), "/" + std::string(20, 'a') + "\x80", std::string("/a\x7f")}) {
    // In the second target the byte 0x80 follows 21 others, past the first 16-byte block, so a
    // check that works in blocks is tested on its later bytes too.
    const std::string text = "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n";
    auto parsed = parse_request_head(Bytes::copy_of(text), text.size() - 4, {});
    // Unlike the misfit forms above, these bytes fail the parse itself, so there is no request to
    // ask for a refusal.
    ASSERT_FALSE(parsed) << target;
    EXPECT_EQ(error_status(parsed.error()), 400);
  }
}

}  // namespace
}  // namespace mervane
