/*
 * Checks how a decoded HTTP/2 request head becomes a request record, and how a session's settings
 * are derived from the server configuration. Most record tests start from the sound head that
 * head_of builds, change it in one respect and pass it to build_request_record, which gives either
 * a record or an error whose text is compared. The field filter and settings_from are called
 * directly with plain values. No session or socket is involved and the tests share no state, so
 * their order does not matter.
 */
#include "core/http/engine/http2/h2_request.hpp"

#include <gtest/gtest.h>

#include "core/http/request_checks.hpp"

namespace mervane::h2 {
namespace {

// The id becomes part of the test's name, so it has to be unique within the suite and made of
// letters, digits and underscores.
struct FilterRow {
  const char* id;
  const char* name;
  const char* value;
  bool kept;
};

class FilterTest : public ::testing::TestWithParam<FilterRow> {};

TEST_P(FilterTest, KeepsOnlyEndToEndFields) {
  const FilterRow& r = GetParam();
  EXPECT_EQ(filter_h2_headers(r.name, r.value), r.kept);
}

// Names are matched in any case, as Keep-Alive shows. The te field depends on its value: it stays
// when that is "trailers" in any case, once spaces and tabs around it are trimmed. A control byte
// is not trimmed, so "trailers\x01" is dropped.
INSTANTIATE_TEST_SUITE_P(
    H2Fields, FilterTest,
    ::testing::Values(FilterRow{"connection", "connection", "close", false},
                      FilterRow{"keep_alive", "Keep-Alive", "5", false},
                      FilterRow{"proxy_connection", "proxy-connection", "x", false},
                      FilterRow{"transfer_encoding", "transfer-encoding", "chunked", false},
                      FilterRow{"upgrade", "upgrade", "h2c", false},
                      FilterRow{"te_trailers_padded", "te", " \tTrailers ", true},
                      FilterRow{"te_gzip", "te", "gzip", false},
                      FilterRow{"te_control_byte", "te", "trailers\x01", false},
                      FilterRow{"other", "content-length", "5", true},
                      FilterRow{"set_cookie", "set-cookie", "a=b", true}),
    [](const auto& info) { return std::string(info.param.id); });

// With authority false the text "example" stays in the head and only the flag is cleared, so such
// a test also shows that the flag is consulted and not just the text.
RequestHead head_of(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> fields = {},
                    bool authority = true) {
  RequestHead h;
  h.method = std::move(method);
  h.path = std::move(path);
  h.has_path = true;
  h.scheme = "http";
  h.has_scheme = true;
  h.authority = "example";
  h.has_authority = authority;
  h.headers = std::move(fields);
  return h;
}

TEST(H2RequestTest, PathAndQuerySplit) {
  struct Row {
    const char* target;
    const char* path;
    std::optional<std::string> query;
  };
  // A target without a question mark has no query, while "/x?" has an empty one; the two must stay
  // distinct. An empty path becomes "/", both for "" and for "?a=b", and percent escapes are left
  // undecoded.
  for (const Row& r : {Row{"/", "/", std::nullopt}, Row{"/search?q=1&r", "/search", "q=1&r"}, Row{"/x?", "/x", ""},
                       Row{"?a=b", "/", "a=b"}, Row{"", "/", std::nullopt}, Row{"/%20a", "/%20a", std::nullopt}}) {
    SCOPED_TRACE(r.target);
    auto req = build_request_record(head_of("GET", r.target), PeerAddress{});
    ASSERT_TRUE(req) << req.error().to_string();
    EXPECT_EQ(req->path, r.path);
    EXPECT_EQ(req->query.has_value(), r.query.has_value());
    if (r.query) {
      EXPECT_EQ(*req->query, *r.query);
    }
    EXPECT_EQ(req->version, HttpVersion::Http20);
    EXPECT_FALSE(req->body);
    EXPECT_TRUE(req->head.empty());
  }
}

TEST(H2RequestTest, RefusesIncompleteHeads) {
  RequestHead no_method = head_of("", "/");
  // CONNECT carries neither :path nor :scheme in HTTP/2, so this head is well formed for its
  // method and is still refused, for the missing :path.
  RequestHead connect = head_of("CONNECT", "");
  connect.has_path = false;
  connect.has_scheme = false;
  RequestHead no_authority = head_of("GET", "/", {}, false);
  RequestHead host_instead = head_of("GET", "/", {{"host", "h"}}, false);
  RequestHead propfind = head_of("PROPFIND", "/");

  // Folds both outcomes into one string, so a head that is accepted by mistake shows up as "ok"
  // against the expected error text.
  auto text = [](const RequestHead& h) {
    auto r = build_request_record(h, PeerAddress{});
    return r ? std::string("ok") : r.error().to_string();
  };
  EXPECT_EQ(text(no_method), "HTTP parse error: HTTP/2 missing required pseudo-header :method");
  EXPECT_EQ(text(connect), "HTTP parse error: HTTP/2 missing required pseudo-header :path");
  EXPECT_EQ(text(no_authority), "HTTP parse error: HTTP/2 missing :authority/host");
  EXPECT_EQ(text(host_instead), "ok");
  // One host only: a host field beside :authority names the same one.
  EXPECT_EQ(text(head_of("GET", "/", {{"host", "EXAMPLE"}})), "ok");
  EXPECT_EQ(text(head_of("GET", "/", {{"host", "other"}})),
            "HTTP parse error: HTTP/2 host header does not match :authority");
  // Two host fields are refused even when they agree. A list inside one field, as in the next
  // case, is reported as an invalid host instead.
  EXPECT_EQ(text(head_of("GET", "/", {{"host", "h"}, {"host", "h"}}, false)),
            "HTTP parse error: HTTP/2 multiple host headers");
  EXPECT_EQ(text(head_of("GET", "/", {{"host", "a, b"}}, false)), "HTTP parse error: HTTP/2 invalid host header");
  // :authority standing alone becomes the host: it must be one, and an empty one names none.
  RequestHead userinfo = head_of("GET", "/");
  userinfo.authority = "user@example";
  EXPECT_EQ(text(userinfo), "HTTP parse error: HTTP/2 invalid :authority");
  RequestHead empty = head_of("GET", "/");
  // has_authority stays true here: an empty :authority counts as absent. That is why adding a host
  // field is enough below, with no mismatch reported.
  empty.authority.clear();
  EXPECT_EQ(text(empty), "HTTP parse error: HTTP/2 missing :authority/host");
  empty.headers = {{"host", "h"}};
  EXPECT_EQ(text(empty), "ok");
  auto bad = build_request_record(propfind, PeerAddress{});
  ASSERT_FALSE(bad);
  // The head itself is complete; it is the method that is turned down, and the error maps to 405
  // rather than to a parse failure.
  EXPECT_EQ(error_status(bad.error()), 405);
  // The error response of a refused stream has no request to consult: always the JSON form.
  HttpResponse answer = error_response(bad.error(), nullptr);
  EXPECT_EQ(*answer.headers.get("content-type"), "application/json");
}

struct FieldsRow {
  const char* id;
  std::vector<std::pair<std::string, std::string>> in;
  bool authority;
  std::vector<std::string> out;  // name=value, in the record's order
};

class RecordFields : public ::testing::TestWithParam<FieldsRow> {};

TEST_P(RecordFields, HostFromAuthorityCookiesJoinedRepeatsGrouped) {
  const FieldsRow& r = GetParam();
  auto req = build_request_record(head_of("GET", "/", r.in, r.authority), PeerAddress{});
  ASSERT_TRUE(req) << req.error().to_string();
  std::vector<std::string> got;
  for (const auto& h : req->headers) got.push_back(std::string(h.name) + "=" + std::string(h.value));
  EXPECT_EQ(got, r.out);
}

// Numbers 0, 5, 10 and 15 become cookies, and the others go to x-0, x-1 or x-2 by their remainder
// modulo 3. As 1, 2 and 3 come first, the groups appear in the order x-1, x-2, x-0, and 10 is
// missing from x-1 because it is a cookie.
std::vector<std::pair<std::string, std::string>> many_fields() {
  std::vector<std::pair<std::string, std::string>> f;
  for (int i = 0; i < 20; ++i) f.emplace_back(i % 5 == 0 ? "cookie" : "x-" + std::to_string(i % 3), std::to_string(i));
  return f;
}

// A host made from :authority goes first, but a host field that was sent keeps its own place and
// spelling. Repeats move up to the first field of their name: in the second row accept=2 passes
// the cookie, which therefore ends up last.
INSTANTIATE_TEST_SUITE_P(
    H2Fields, RecordFields,
    ::testing::Values(
        FieldsRow{"crumbs_joined_at_the_first_cookie",
                  {{"cookie", "a=1"}, {"accept", "*/*"}, {"cookie", "b=2"}, {"x-y", "1"}, {"accept", "t"}, {"cookie", "c=3"}},
                  true,
                  {"host=example", "cookie=a=1; b=2; c=3", "accept=*/*", "accept=t", "x-y=1"}},
        FieldsRow{"cookie_moved_by_a_grouped_repeat",
                  {{"accept", "1"}, {"cookie", "a"}, {"accept", "2"}, {"cookie", "b"}},
                  true,
                  {"host=example", "accept=1", "accept=2", "cookie=a; b"}},
        FieldsRow{"one_cookie_as_it_came", {{"cookie", "a=1; b=2"}}, true, {"host=example", "cookie=a=1; b=2"}},
        FieldsRow{"host_field_kept_alone", {{"x-a", "1"}, {"host", "EXAMPLE"}}, true, {"x-a=1", "host=EXAMPLE"}},
        FieldsRow{"host_field_without_authority", {{"host", "h:8080"}}, false, {"host=h:8080"}},
        FieldsRow{"long_head",
                  many_fields(),
                  true,
                  {"host=example", "cookie=0; 5; 10; 15", "x-1=1", "x-1=4", "x-1=7", "x-1=13", "x-1=16", "x-1=19",
                   "x-2=2", "x-2=8", "x-2=11", "x-2=14", "x-2=17", "x-0=3", "x-0=6", "x-0=9", "x-0=12",
                   "x-0=18"}}),
    [](const auto& info) { return std::string(info.param.id); });

TEST(H2RequestTest, PostWithoutContentLengthPassesTheChecks) {
  // END_STREAM delimits an HTTP/2 body; the HTTP/1 rule that asks for a length does not apply.
  auto req = build_request_record(head_of("POST", "/up"), PeerAddress{});
  ASSERT_TRUE(req);
  req->body = Bytes::copy_of("payload");
  // The record still has no content-length, and the check has to pass with either value of its
  // flag.
  EXPECT_TRUE(check_request_framing(*req, false));
  EXPECT_TRUE(check_request_framing(*req, true));
}

TEST(H2SettingsTest, DerivedFromBufferSizeAndMaxConnections) {
  struct Row {
    std::uint64_t buffer_size, max_connections;
    std::uint32_t window, connection_window, streams;
  };
  // The stream window is the buffer size held between 65536 and 4194304, and the connection window
  // is twice that. A buffer size wider than 32 bits keeps its low 32 bits first: 4294967296 +
  // 100000 gives 100000. Streams are held between 1 and 100 and compared at full width, so
  // 4294967296 + 7 gives 100, not 7.
  for (const Row& r : {Row{4096, 2048, 65536, 131072, 100}, Row{1048576, 1, 1048576, 2097152, 1},
                       Row{8388608, 0, 4194304, 8388608, 1}, Row{4294967296ull + 100000, 5, 100000, 200000, 5},
                       Row{65536, 4294967296ull + 7, 65536, 131072, 100}, Row{65536, UINT64_MAX, 65536, 131072, 100}}) {
    SCOPED_TRACE(r.buffer_size);
    // Just two fields are changed, so the rows that expect 100 streams also rely on the defaults
    // not lowering that limit.
    ServerConfig c = default_server_config();
    c.buffer_size = r.buffer_size;
    c.max_connections = r.max_connections;
    Settings s = settings_from(c);
    EXPECT_EQ(s.stream_window, r.window);
    EXPECT_EQ(s.connection_window, r.connection_window);
    EXPECT_EQ(s.max_concurrent_streams, r.streams);
  }
}

TEST(H2SettingsTest, OneConnectionGetsAShareOfTheWorkersInFlightPlaces) {
  // An ASGI worker's in-flight places bound a connection's streams to half of them (at least one);
  // a WSGI application has no such places, and its streams keep the other bounds.
  struct Row {
    ProtocolType protocol;
    std::uint64_t inflight, max_connections;
    std::uint32_t streams;
  };
  // The smallest bound wins. Half of 256 is 128, which the cap cuts to 100; half of 150 is 75;
  // half of 8 is 4, but 3 connections allow only 3. Half of 1 rounds down to 0 and is raised to 1,
  // as a limit of 0 would let the client open no stream.
  for (const Row& r : {Row{ProtocolType::Asgi, 256, 2048, 100}, Row{ProtocolType::Asgi, 2048, 2048, 100},
                       Row{ProtocolType::Asgi, 150, 2048, 75}, Row{ProtocolType::Asgi, 8, 2048, 4},
                       Row{ProtocolType::Asgi, 8, 3, 3}, Row{ProtocolType::Asgi, 1, 2048, 1},
                       Row{ProtocolType::Asgi, 0, 2048, 1}, Row{ProtocolType::Wsgi, 8, 2048, 100}}) {
    SCOPED_TRACE(r.inflight);
    ServerConfig c = default_server_config();
    c.protocol = r.protocol;
    c.asgi_max_inflight = r.inflight;
    c.max_connections = r.max_connections;
    EXPECT_EQ(settings_from(c).max_concurrent_streams, r.streams);
  }
}

}  // namespace
}  // namespace mervane::h2
