// Response record, header map and HTTP/1 response head.
#include <gtest/gtest.h>

#include "core/http/response.hpp"

namespace mervane {
namespace {

// Comparing the whole serialized head, not single headers, also pins the order of the lines, the
// lower-case names and the blank line at the end.
std::string head_of(const HttpResponse& r, HttpVersion v = HttpVersion::Http11) { return write_response_head(r, v); }

TEST(ResponseHeaders, SetValidatesAndReplaces) {
  HttpResponse r;
  r.set_header("Content-Type", "a").set_header("content-type", "b");
  // These three pairs are dropped without an error. set_header still returns the response, so the
  // chain goes on, and the expected head shows no trace of them.
  r.set_header("x-lf", "a\nb").set_header("x-ctl", std::string_view("a\x01", 2)).set_header("bad name", "v");
  // Tab is a control byte that a value may carry, and a byte above 0x7f goes out unchanged.
  r.set_header("x-tab", "a\tb").set_header("x-high", "\xc8");
  EXPECT_EQ(head_of(r), "HTTP/1.1 200 OK\r\ncontent-type: b\r\nx-tab: a\tb\r\nx-high: \xc8\r\n\r\n");
}

TEST(ResponseHeaders, AppendKeepsRepeatsTogetherInFirstInsertionOrder) {
  HttpResponse r;
  ASSERT_TRUE(r.append_header("Set-Cookie", "a=1"));
  ASSERT_TRUE(r.append_header("X-Other", "o"));
  // Names match whatever their case, so this pair goes in right after the first set-cookie, ahead
  // of x-other.
  ASSERT_TRUE(r.append_header("set-cookie", "b=2"));
  EXPECT_EQ(head_of(r), "HTTP/1.1 200 OK\r\nset-cookie: a=1\r\nset-cookie: b=2\r\nx-other: o\r\n\r\n");
  // Setting a repeated name leaves one pair, in the place of the first: c=3 still stands before
  // x-other.
  r.set_header("set-cookie", "c=3");
  EXPECT_EQ(head_of(r), "HTTP/1.1 200 OK\r\nset-cookie: c=3\r\nx-other: o\r\n\r\n");
}

TEST(ResponseHeaders, AppendRefusesInjectionAndSkipsOtherInvalidPairs) {
  struct Case {
    std::string name, value;
    bool refused;
  };
  // The NUL case gives its length, 3, because a plain literal would end at the NUL and test only
  // "v".
  const Case cases[] = {
      {"x-a", "v\r\nset-cookie: evil=1", true},
      {"x-a", "v\nx", true},
      {"x-a", std::string("v\0x", 3), true},
      {"x-a\r\nx-b", "v", true},
      {"bad name", "v", false},  // not a token: skipped, no error
      {"x-a", "v\x01", false},   // other control byte: skipped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "|" + c.value);
    HttpResponse r;
    auto got = r.append_header(c.name, c.value);
    // A skipped pair counts as success, so the return value alone does not say that the header was
    // stored.
    EXPECT_EQ(!got.has_value(), c.refused);
    if (!got) {
      EXPECT_EQ(got.error().kind(), ServerError::Kind::RuntimeError);
    }
    EXPECT_TRUE(r.headers.empty());
  }
}

TEST(ResponseBody, SetTextBody) {
  HttpResponse r;
  // Empty text leaves no bytes to send but still sets a content-length of 0.
  r.set_text_body("");
  EXPECT_TRUE(std::holds_alternative<EmptyBody>(r.body));
  EXPECT_EQ(r.headers.get("content-length"), "0");
  r.set_text_body("hello");
  ASSERT_TRUE(std::holds_alternative<FullBody>(r.body));
  EXPECT_EQ(std::get<FullBody>(r.body).bytes, "hello");
  EXPECT_EQ(r.headers.get("Content-Length"), "5");
  // The second call replaced the length 0 with 5 instead of adding another content-length.
  EXPECT_EQ(r.headers.size(), 1u);
}

TEST(ResponseHead, StatusLineUsesRequestVersionAndReasonTable) {
  HttpResponse r;
  r.set_header("content-type", "text/plain").set_header("content-length", "2");
  EXPECT_EQ(head_of(r, HttpVersion::Http10), "HTTP/1.0 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 2\r\n\r\n");
  struct Case {
    std::uint16_t status;
    HttpVersion version;
    const char* line;
  };
  // A status without a reason gets "Unknown" and is printed without padding, as 7 shows. A version
  // outside the enum, here 9, is written as HTTP/1.1.
  const Case cases[] = {
      {299, HttpVersion::Http11, "HTTP/1.1 299 Unknown\r\n"},
      {203, HttpVersion::Http11, "HTTP/1.1 203 Non Authoritative Information\r\n"},
      {306, HttpVersion::Http11, "HTTP/1.1 306 Unknown\r\n"},
      {418, HttpVersion::Http10, "HTTP/1.0 418 I'm a teapot\r\n"},
      {511, HttpVersion::Http11, "HTTP/1.1 511 Network Authentication Required\r\n"},
      {200, static_cast<HttpVersion>(9), "HTTP/1.1 200 OK\r\n"},
      {7, HttpVersion::Http20, "HTTP/2.0 7 Unknown\r\n"},
  };
  for (const auto& c : cases) {
    HttpResponse s(c.status);
    EXPECT_EQ(head_of(s, c.version), std::string(c.line) + "\r\n");
  }
}

TEST(ResponseHead, ExtraHeadersFollowTheResponseOwn) {
  HttpResponse r(404);
  r.set_header("x-a", "1");
  HeaderPair extra[] = {{"content-length", "0"}, {"connection", "close"}};
  // Text already in the buffer must survive: this overload appends to it.
  std::string out = "prefix|";
  write_response_head(r, HttpVersion::Http11, extra, out);
  EXPECT_EQ(out, "prefix|HTTP/1.1 404 Not Found\r\nx-a: 1\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
}

}  // namespace
}  // namespace mervane
