/*
 * Drives call_wsgi_app with Python callables from the wsgi_apps fixture module and checks the
 * environ they receive, the response built from their result, and how wsgi.input reads a body.
 * Most cases are table rows: fixture_app finds the callable, make_request builds the request, and
 * body_text turns the response body into comparable text. The module stays loaded between tests,
 * so its lists are shared state, and the tests that count entries clear them first. The closing
 * tests look at process-wide state, such as the environ pool, the header key cache and traced
 * memory, and compare it with a reading from the same test or with a fixed bound.
 */
#include "core/python/wsgi/wsgi_adapter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/http/request_body.hpp"
#include "core/python/app_loader.hpp"
#include "core/python/gil.hpp"
#include "py_support.hpp"

namespace mervane::py {
namespace {

using Headers = std::vector<std::pair<std::string_view, std::string_view>>;

// The fixture module's attribute `name`, imported once with the fixtures directory on sys.path.
PyRef fixture_app(const char* name) {
  // The static initialiser runs on the first call only, so sys.path gets the directory once. Its
  // result is kept, so a failed insert is reported by every later call too.
  static bool path_set = [] {
    return test::run_python(std::string("import sys; sys.path.insert(0, '") + MERVANE_PY_FIXTURES + "')");
  }();
  EXPECT_TRUE(path_set);
  GilGuard gil;
  // After the first call the import returns the module already in sys.modules, with whatever state
  // earlier tests left in it. The call yields a new reference, which PyRef takes over.
  PyRef module = PyRef::steal(PyImport_ImportModule("wsgi_apps"));
  // Printing also clears the pending exception, so it can't surface in a later Python call. The
  // empty reference returned then trips the caller's ASSERT_TRUE.
  if (!module) {
    PyErr_Print();
    return {};
  }
  return PyRef::steal(PyObject_GetAttrString(module, name));
}

// The peer address is fixed, and the plain_get row relies on it when it expects REMOTE_ADDR to be
// 10.1.2.3. The target is passed whole, query included.
HttpRequest make_request(HttpMethod method, std::string_view target, const Headers& headers,
                         std::string_view body = {}, HttpVersion version = HttpVersion::Http11) {
  HttpRequest r = HttpRequest::from_parts(method, version, PeerAddress::v4(10, 1, 2, 3, 5555), target, headers);
  // An empty body attaches nothing, so the empty_body row and the validator's GET requests go out
  // just as from_parts built them.
  if (!body.empty()) r.body = Bytes::copy_of(body);
  return r;
}

// A stream is drained, so it can be turned into text only once. A read error ends the loop just as
// the end of the body does, and the text up to that point is returned. A body that is neither full
// nor a stream gives an empty string.
std::string body_text(HttpResponse& r) {
  if (auto* full = std::get_if<FullBody>(&r.body)) return std::string(full->bytes.view());
  if (auto* stream = std::get_if<StreamBody>(&r.body)) {
    std::string out;
    // Three bytes make the reader split its blocks: the nine bytes of "head-tail" need at least
    // three reads.
    char buf[3];
    for (;;) {
      auto n = stream->reader->read(buf);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }
  return {};
}

// The address and port are what a request without a host header must fall back to, as the
// no_host_uses_server_address row checks.
const WsgiServerInfo kServer{false, "10.0.0.9", "8000"};

// --- environ --------------------------------------------------------------------------------

struct EnvironCase {
  // Becomes the suffix of the generated test name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  HttpMethod method;
  const char* target;
  Headers headers;
  std::string body;
  // Replaces the flag in kServer. It decides the URL scheme and the port assumed for a host
  // without one: 443 when set, 80 otherwise.
  bool tls;
  std::map<std::string, std::optional<std::string>> expect;  // nullopt: key absent
};

class WsgiEnviron : public testing::TestWithParam<EnvironCase> {};

// The capture fixture leaves what it was given in the module's `captured`, which is read back
// after the call. Only the keys a row lists are compared, so a row may leave out keys it doesn't
// care about.
TEST_P(WsgiEnviron, HoldsTheRequestKeys) {
  const EnvironCase& c = GetParam();
  PyRef app = fixture_app("capture");
  ASSERT_TRUE(app);
  WsgiServerInfo server = kServer;
  server.tls = c.tls;
  auto response = call_wsgi_app(app, server, make_request(c.method, c.target, c.headers, c.body));
  ASSERT_TRUE(response) << response.error().to_string();
  // Declared before the references below, so it is destroyed after them and they are released
  // while the GIL is still held.
  GilGuard gil;
  PyRef captured = test::eval_python("__import__('wsgi_apps').captured");
  ASSERT_TRUE(captured);
  for (const auto& [key, want] : c.expect) {
    SCOPED_TRACE(key);
    // The result is a borrowed reference, hence no PyRef. It is valid as long as `captured` keeps
    // the dictionary alive.
    PyObject* v = PyDict_GetItemString(captured, key.c_str());
    if (!want) {
      EXPECT_EQ(v, nullptr);
      continue;
    }
    ASSERT_NE(v, nullptr);
    Py_ssize_t n = 0;
    // Compare as latin-1 bytes: environ strings carry one byte per character.
    PyRef bytes = PyRef::steal(PyUnicode_AsLatin1String(v));
    // The conversion fails for a character above U+00FF, so this also proves that nothing was
    // decoded as UTF-8 beyond that range.
    ASSERT_TRUE(bytes);
    n = PyBytes_GET_SIZE(bytes.get());
    EXPECT_EQ(std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(n)), *want);
  }
}

using M = std::map<std::string, std::optional<std::string>>;
// In path_percent_decoded, "%20" becomes a space and "%2F" a slash, while the malformed "%zz"
// stays as it is and RAW_URI keeps the undecoded target. Repeated headers are joined with ", " but
// cookies with "; ". A content-length of "+012" reaches the application as "12", and the chunked
// row expects the length of the ten bytes supplied, though no header states it.
INSTANTIATE_TEST_SUITE_P(
    Table, WsgiEnviron,
    testing::Values(
        EnvironCase{"plain_get", HttpMethod::GET, "/a/b", {{"host", "example.com:8080"}}, "", false,
                    M{{"REQUEST_METHOD", "GET"}, {"PATH_INFO", "/a/b"}, {"QUERY_STRING", ""},
                      {"SCRIPT_NAME", ""}, {"SERVER_NAME", "example.com"}, {"SERVER_PORT", "8080"},
                      {"SERVER_PROTOCOL", "HTTP/1.1"}, {"REMOTE_ADDR", "10.1.2.3"}, {"RAW_URI", "/a/b"},
                      {"wsgi.url_scheme", "http"}, {"HTTP_HOST", "example.com:8080"},
                      {"CONTENT_LENGTH", std::nullopt}, {"CONTENT_TYPE", std::nullopt}}},
        EnvironCase{"empty_query", HttpMethod::GET, "/a?", {}, "", false,
                    M{{"PATH_INFO", "/a"}, {"QUERY_STRING", ""}, {"RAW_URI", "/a?"}}},
        EnvironCase{"query", HttpMethod::GET, "/s?q=1&r=%20", {}, "", false,
                    M{{"PATH_INFO", "/s"}, {"QUERY_STRING", "q=1&r=%20"}}},
        EnvironCase{"path_percent_decoded", HttpMethod::GET, "/a%20b/%2F%zz", {}, "", false,
                    M{{"PATH_INFO", "/a b//%zz"}, {"RAW_URI", "/a%20b/%2F%zz"}}},
        EnvironCase{"non_utf8_path_served", HttpMethod::GET, "/caf%C3%A9/\xff", {}, "", false,
                    M{{"PATH_INFO", "/caf\xc3\xa9/\xff"}}},
        EnvironCase{"no_host_uses_server_address", HttpMethod::GET, "/", {}, "", false,
                    M{{"SERVER_NAME", "10.0.0.9"}, {"SERVER_PORT", "8000"}}},
        EnvironCase{"host_without_port", HttpMethod::GET, "/", {{"host", "localhost"}}, "", false,
                    M{{"SERVER_NAME", "localhost"}, {"SERVER_PORT", "80"}}},
        EnvironCase{"host_without_port_tls", HttpMethod::GET, "/", {{"host", "localhost"}}, "", true,
                    M{{"SERVER_PORT", "443"}, {"wsgi.url_scheme", "https"}}},
        EnvironCase{"ipv6_host", HttpMethod::GET, "/", {{"host", "[::1]:8080"}}, "", false,
                    M{{"SERVER_NAME", "[::1]"}, {"SERVER_PORT", "8080"}}},
        EnvironCase{"underscore_header_dropped", HttpMethod::GET, "/", {{"x_user", "evil"}, {"x-user", "ok"}}, "",
                    false, M{{"HTTP_X_USER", "ok"}}},
        EnvironCase{"repeated_headers_joined", HttpMethod::GET, "/",
                    {{"x-a", "1"}, {"x-a", "2"}, {"cookie", "a=1"}, {"cookie", "b=2"}}, "", false,
                    M{{"HTTP_X_A", "1, 2"}, {"HTTP_COOKIE", "a=1; b=2"}}},
        EnvironCase{"latin1_header_value", HttpMethod::GET, "/", {{"x-name", "caf\xc3\xa9\xff"}}, "", false,
                    M{{"HTTP_X_NAME", "caf\xc3\xa9\xff"}}},
        EnvironCase{"content_keys_not_doubled", HttpMethod::POST, "/",
                    {{"content-type", "text/plain"}, {"content-length", "+012"}}, "hello world!", false,
                    M{{"CONTENT_TYPE", "text/plain"}, {"CONTENT_LENGTH", "12"}, {"HTTP_CONTENT_TYPE", std::nullopt},
                      {"HTTP_CONTENT_LENGTH", std::nullopt}, {"__body__", "hello world!"}}},
        EnvironCase{"chunked_body_has_length", HttpMethod::POST, "/", {{"transfer-encoding", "chunked"}},
                    "0123456789", false, M{{"CONTENT_LENGTH", "10"}, {"__body__", "0123456789"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- response -------------------------------------------------------------------------------

struct ResponseCase {
  // Both the attribute looked up in the fixture module and the test name suffix, so a fixture can
  // appear only once in the table.
  const char* app;
  std::uint16_t status;  // 0: an error is expected
  std::string body;
  Headers headers;       // expected, in order, among the response's headers
  // The complete error text, compared only when status is 0.
  const char* error = "";
  bool stream = false;
};

class WsgiResponse : public testing::TestWithParam<ResponseCase> {};

TEST_P(WsgiResponse, CollectsStatusHeadersAndBody) {
  const ResponseCase& c = GetParam();
  PyRef app = fixture_app(c.app);
  ASSERT_TRUE(app);
  auto r = call_wsgi_app(app, kServer, make_request(HttpMethod::GET, "/", {}));
  // A failed call has no response to inspect, so the row ends once the message matches.
  if (c.status == 0) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
    return;
  }
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, c.status);
  // The kind of body needs its own check, because body_text gives the same string for a full body
  // and a stream.
  EXPECT_EQ(std::holds_alternative<StreamBody>(r->body), c.stream);
  EXPECT_EQ(body_text(*r), c.body);
  std::vector<std::pair<std::string, std::string>> got;
  // Names and values are copied into owned strings, so that both lists have the same type and can
  // be compared directly.
  for (const auto& e : r->headers.entries()) got.emplace_back(e.name, e.value);
  std::vector<std::pair<std::string, std::string>> want;
  for (const auto& [n, v] : c.headers) want.emplace_back(n, v);
  // The whole lists must be equal, so an unexpected header fails the row as a missing one does. A
  // row with an empty header list thereby proves that the adapter added none.
  EXPECT_EQ(got, want);
}

// The rows separate what is tolerated from what fails the call: bad_header_name still answers 200
// with the two headers listed, while bad_header_value and nul_header_value give an error. For
// with_close_failing the error reported must be the one from the iteration.
INSTANTIATE_TEST_SUITE_P(
    Table, WsgiResponse,
    testing::Values(
        ResponseCase{"three_chunks", 200, "ab", {}, "", true},
        // The engine frames the body: the adapter adds no length, and keeps the application's.
        ResponseCase{"empty_bytes", 200, "", {}},
        ResponseCase{"empty_list", 200, "", {}},
        ResponseCase{"declared_length", 200, "", {{"content-length", "52428800"}}},
        ResponseCase{"bytearray_body", 200, "xy", {}},
        ResponseCase{"bare_status", 200, "x", {}},
        ResponseCase{"long_status", 200, "x", {}},
        ResponseCase{"two_cookies", 200, "x", {{"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"x-a", "1"}, {"x-a", "2"}}},
        ResponseCase{"bad_header_name", 200, "x", {{"x-ok", "fine"}, {"x-tab", "a\tb"}}},
        ResponseCase{"bad_header_value", 0, "", {}, "Runtime error: Invalid response header"},
        ResponseCase{"nul_header_value", 0, "", {}, "Runtime error: Invalid response header"},
        ResponseCase{"lazy", 201, "later", {{"x-lazy", "1"}}, "", true},
        ResponseCase{"uses_write", 200, "head-tail", {}, "", true},
        ResponseCase{"exc_info_replaces", 503, "replaced", {{"x-second", "1"}}},
        ResponseCase{"twice", 200, "start_response called twice", {}},
        ResponseCase{"bad_status_short", 0, "", {}, "Runtime error: Invalid status code"},
        ResponseCase{"bad_status_alpha", 0, "", {}, "Runtime error: Invalid status code"},
        ResponseCase{"never_starts", 0, "", {}, "Runtime error: start_response not called"},
        ResponseCase{"body_before_start", 0, "", {}, "Runtime error: start_response not called"},
        ResponseCase{"raises", 0, "", {}, "Python error: ValueError: boom"},
        ResponseCase{"non_bytes_item", 0, "", {}, "Python type conversion error: Invalid body chunk type"},
        ResponseCase{"str_result", 0, "", {}, "Python type conversion error: Invalid body chunk type"},
        ResponseCase{"with_close_failing", 0, "", {}, "Python error: KeyError: 'iteration failed'"},
        ResponseCase{"too_many_headers", 0, "", {}, "Runtime error: Too many response headers"}),
    [](const auto& info) { return std::string(info.param.app); });

// The result of the call is ignored, since one fixture succeeds and the other fails. A count of
// exactly 1 rules out both a missed close and a second one.
TEST(WsgiAdapter, CloseIsCalledOnSuccessAndFailure) {
  for (const char* name : {"with_close", "with_close_failing"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fixture_app(name));
    // Cleared on each pass, so the count below belongs to a single call.
    ASSERT_TRUE(test::run_python("import wsgi_apps; wsgi_apps.closed.clear()"));
    (void)call_wsgi_app(fixture_app(name), kServer, make_request(HttpMethod::GET, "/", {}));
    // The discarded response is already destroyed here, so a close that waits for the body to be
    // released has also happened before the count is read.
    GilGuard gil;
    PyRef n = test::eval_python("len(__import__('wsgi_apps').closed)");
    EXPECT_EQ(PyLong_AsLong(n), 1);
  }
}

// Takes the GIL itself, so callers need not hold it. A failed evaluation gives -1, which no len()
// can return, so the comparison in the test fails.
long eval_long(const char* expr) {
  GilGuard gil;
  PyRef v = test::eval_python(expr);
  return v ? PyLong_AsLong(v) : -1;
}

// A generator is advanced to its first block only before the head goes out: every block leaves
// before the next is asked for. The rest is produced one item per piece the writer takes, and the
// result is closed once the body ends, fails, or the writer lets it go.
TEST(WsgiAdapter, LongBodyIsProducedAsTheWriterTakesIt) {
  PyRef app = fixture_app("long_body");
  ASSERT_TRUE(app);
  ASSERT_TRUE(test::run_python("import wsgi_apps; wsgi_apps.closed.clear(); wsgi_apps.produced.clear()"));
  auto r = call_wsgi_app(app, kServer, make_request(HttpMethod::GET, "/", {}));
  ASSERT_TRUE(r) << r.error().to_string();
  // Points into r->body, so it must not be used once that is replaced by EmptyBody below.
  auto* stream = std::get_if<StreamBody>(&r->body);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(eval_long("len(__import__('wsgi_apps').produced)"), 1);
  // The pieces expected are 65536 bytes long, so the views returned can't lie in this small
  // buffer.
  char scratch[16];
  for (int i = 0; i < 5; ++i) {
    auto piece = stream->reader->next_piece(scratch);
    ASSERT_TRUE(piece);
    EXPECT_EQ(*piece, std::string(65536, static_cast<char>('A' + i)));
  }
  // The first block existed before the loop, so five pieces taken mean five produced. A sixth
  // would show that the generator is being read ahead of the writer.
  EXPECT_EQ(eval_long("len(__import__('wsgi_apps').produced)"), 5);
  EXPECT_EQ(eval_long("len(__import__('wsgi_apps').closed)"), 0);
  r->body = EmptyBody{};  // the client left: the writer drops the body
  EXPECT_EQ(eval_long("len(__import__('wsgi_apps').closed)"), 1);

  auto failing = call_wsgi_app(app, kServer, make_request(HttpMethod::GET, "/?fail", {}));
  ASSERT_TRUE(failing);
  std::size_t pieces = 0;
  // The initial value is never looked at, because the loop assigns before it tests. The loop stops
  // on an error or on an empty piece, and the assertion below it tells the two apart.
  Result<std::string_view> piece = std::string_view();
  while ((piece = std::get<StreamBody>(failing->body).reader->next_piece(scratch)) && !piece->empty()) ++pieces;
  EXPECT_EQ(pieces, 8u);
  ASSERT_FALSE(piece);
  EXPECT_EQ(piece.error().to_string(), "Python error: KeyError: 'late failure'");
  // `failing` still owns its body here, so this close can't come from its destruction. The list
  // wasn't cleared in between, hence 2 and not 1.
  EXPECT_EQ(eval_long("len(__import__('wsgi_apps').closed)"), 2);  // closed at the failure
}

TEST(WsgiAdapter, StartResponseRefusesBadArguments) {
  auto r = call_wsgi_app(fixture_app("start_response_errors"), kServer, make_request(HttpMethod::GET, "/", {}));
  // The refusals are raised inside the application, so the call itself succeeds and its body lists
  // the exception type for each attempt.
  ASSERT_TRUE(r);
  // list pair, str headers, int status, 1-tuple, int value, non-latin-1 value, constructing the type
  EXPECT_EQ(body_text(*r),
            R"(["TypeError", "TypeError", "TypeError", "TypeError", "TypeError", "TypeError", "TypeError"])");
}

TEST(WsgiAdapter, NoApplicationIsAnError) {
  auto r = call_wsgi_app(nullptr, kServer, make_request(HttpMethod::GET, "/", {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Runtime error: WSGI app is not initialized");
}

// --- wsgi.input -----------------------------------------------------------------------------

struct InputCase {
  const char* name;
  const char* ops;  // operations on wsgi.input, "&"-separated (the request's query)
  const char* body;
  const char* expect;  // JSON of the results
};

class WsgiInputOps : public testing::TestWithParam<InputCase> {};

TEST_P(WsgiInputOps, ReadsTheBody) {
  const InputCase& c = GetParam();
  // The operations are placed in the query unescaped, so one of them can't contain "&" itself.
  std::string target = std::string("/?") + c.ops;
  auto r = call_wsgi_app(fixture_app("input_ops"), kServer, make_request(HttpMethod::POST, target, {}, c.body));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(body_text(*r), c.expect);
}

// The same operations on a body still arriving, handed out one to three bytes per read, so that
// every line and read spans reads of the connection.
class TrickleReader final : public RequestBodyReader {
 public:
  // With a failure set, reads past the last byte return that error in place of the zero that marks
  // the end.
  explicit TrickleReader(std::string body, std::optional<ServerError> failure = std::nullopt)
      : body_(std::move(body)), failure_(std::move(failure)) {}
  Result<std::size_t> read(std::span<char> out) override {
    if (pos_ == body_.size()) {
      if (failure_) return fail(*failure_);
      // Set when the zero is handed out, not with the last byte, so complete() stays false until
      // the caller has seen the end. After a failure it is never set.
      done_ = true;
      return std::size_t{0};
    }
    // The size depends on the position, which makes every run split the body alike. With a large
    // enough buffer, "abcdef" arrives as "a", "bc", "d", "ef": positions 0, 1, 3 and 4 give sizes
    // 1, 2, 1 and 2.
    const std::size_t n = std::min({out.size(), body_.size() - pos_, std::size_t{1} + pos_ % 3});
    std::memcpy(out.data(), body_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  bool complete() const noexcept override { return done_; }

 private:
  std::string body_;
  std::optional<ServerError> failure_;
  std::size_t pos_ = 0;
  bool done_ = false;
};

// Runs the same table as ReadsTheBody, so the results must not depend on whether the body was
// there at the start.
TEST_P(WsgiInputOps, ReadsTheStreamedBody) {
  const InputCase& c = GetParam();
  TrickleReader reader(c.body);
  HttpRequest req = make_request(HttpMethod::POST, std::string("/?") + c.ops, {});
  // The request holds only a pointer, so the reader has to outlive the call. No body was passed to
  // make_request, which leaves the reader as the only source of the bytes.
  req.body_reader = &reader;
  auto r = call_wsgi_app(fixture_app("input_ops"), kServer, req);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(body_text(*r), c.expect);
}

// A line ends at its newline even when the size allows more: after readline(1) takes "a",
// readline(size=5) gives "b\n". readlines stops once the lines taken reach the hint: with two-byte
// lines, hint 2 is met by one line and hint 3 needs two.
INSTANTIATE_TEST_SUITE_P(
    Table, WsgiInputOps,
    testing::Values(
        InputCase{"readline_sequence", "readline()&readline()&readline()", "ab\ncd\n", R"(["ab\n", "cd\n", ""])"},
        InputCase{"readline_size", "readline(1)&readline(0)&readline(size=5)", "ab\ncd\n", R"(["a", "", "b\n"])"},
        InputCase{"read_forms", "read(0)&read(2)&read(-1)&read()", "hello", R"(["", "he", "llo", ""])"},
        InputCase{"read_past_end", "read(100)", "hello", R"(["hello"])"},
        InputCase{"read_none_keyword", "read(size=None)", "hello", R"(["hello"])"},
        InputCase{"readlines_all", "readlines()", "a\nb\nc\n", R"([["a\n", "b\n", "c\n"]])"},
        InputCase{"readlines_hint2", "readlines(2)", "a\nb\nc\n", R"([["a\n"]])"},
        InputCase{"readlines_hint3", "readlines(3)", "a\nb\nc\n", R"([["a\n", "b\n"]])"},
        InputCase{"readlines_hint0", "readlines(0)", "a\nb\nc\n", R"([["a\n"]])"},
        InputCase{"empty_body", "read()&readline()&readlines()", "", R"(["", "", []])"},
        InputCase{"bad_types", "read('x')&readline(1.5)&readlines(hint='a')", "x",
                  R"(["TypeError", "TypeError", "TypeError"])"}),
    [](const auto& info) { return std::string(info.param.name); });

// After read(4) two bytes remain before the failure. The next read() must raise and not return
// "ef" as if the body were complete, and a further read must raise again.
TEST(WsgiAdapter, StreamedInputThatBreaksOffRaises) {
  TrickleReader reader("abcdef", ServerError::connection_error("Client closed connection"));
  HttpRequest req = make_request(HttpMethod::POST, "/?read(4)&read()&read()", {});
  req.body_reader = &reader;
  auto r = call_wsgi_app(fixture_app("input_ops"), kServer, req);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(body_text(*r),
            R"(["abcd", "OSError: Connection error: Client closed connection", )"
            R"("OSError: Connection error: Client closed connection"])");
}

// The last line has no newline and must still be delivered.
TEST(WsgiAdapter, InputIsIterableByLines) {
  auto r = call_wsgi_app(fixture_app("iterate_input"), kServer,
                         make_request(HttpMethod::POST, "/", {}, "a\nb\nc"));
  ASSERT_TRUE(r);
  EXPECT_EQ(body_text(*r), "a\n|b\n|c");
}

// --- pooling, caches, leaks ------------------------------------------------------------------

TEST(WsgiAdapter, EnvironIsPooledOnlyWhenTheApplicationKeptNoReference) {
  PyRef capture = fixture_app("capture");
  PyRef keep = fixture_app("keep_environ");
  ASSERT_TRUE(call_wsgi_app(capture, kServer, make_request(HttpMethod::GET, "/warm", {})));
  // Earlier tests may have left environs in the pool, so the checks are relative to this reading
  // and not to a fixed number.
  const std::size_t pooled = environ_pool_size();
  ASSERT_GE(pooled, 1u);
  ASSERT_TRUE(call_wsgi_app(keep, kServer, make_request(HttpMethod::GET, "/kept", {{"x-k", "1"}})));
  EXPECT_EQ(environ_pool_size(), pooled - 1);  // taken from the pool, not given back
  // If the kept environ had gone back to the pool, this request could refill it and change the
  // path checked below.
  ASSERT_TRUE(call_wsgi_app(capture, kServer, make_request(HttpMethod::GET, "/other", {})));
  GilGuard gil;
  // The kept environ still describes its own request.
  PyRef path = test::eval_python("__import__('wsgi_apps').kept[-1]['PATH_INFO']");
  ASSERT_TRUE(path);
  EXPECT_STREQ(PyUnicode_AsUTF8(path), "/kept");
  PyRef pooled_keys = test::eval_python("None");
}

// Twelve batches of 100 give 1200 distinct names, since the batch number is part of each one.
TEST(WsgiAdapter, HttpKeyCacheIsBounded) {
  PyRef capture = fixture_app("capture");
  for (int batch = 0; batch < 12; ++batch) {
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i) names.push_back("x-h" + std::to_string(batch) + "-" + std::to_string(i));
    Headers headers;
    // The headers hold views of these strings, so they are built only once `names` has stopped
    // growing, as a reallocation would leave earlier views dangling.
    for (const auto& n : names) headers.emplace_back(n, "v");
    ASSERT_TRUE(call_wsgi_app(capture, kServer, make_request(HttpMethod::GET, "/", headers)));
  }
  EXPECT_LE(http_key_cache_size(), kHttpKeyCacheCapacity);
}

TEST(WsgiAdapter, RepeatedCallsDoNotLeak) {
  PyRef apps[] = {fixture_app("capture"), fixture_app("three_chunks"), fixture_app("raises"),
                  fixture_app("with_close"), fixture_app("uses_write")};
  // The traceback of `raises` is printed on every call; keep the output quiet.
  ASSERT_TRUE(test::run_python("import sys, io, tracemalloc; _out = sys.stdout; sys.stdout = io.StringIO()"));
  // One round calls every application once per step, so round(2000) makes 10,000 calls.
  auto round = [&](int n) {
    for (int i = 0; i < n; ++i) {
      for (auto& app : apps) {
        (void)call_wsgi_app(app, kServer,
                            make_request(HttpMethod::POST, "/p?q=1", {{"host", "h"}, {"x-a", "1"}}, "body"));
      }
      GilGuard gil;
      // Without this the captured tracebacks would pile up in the StringIO and be counted as
      // growth.
      test::run_python("sys.stdout.seek(0); sys.stdout.truncate()");
    }
  };
  // Fills caches and pools before the baseline is taken, so that their first-time growth isn't
  // measured.
  round(200);
  ASSERT_TRUE(test::run_python(
      "import gc; tracemalloc.start(); gc.collect(); _before = tracemalloc.get_traced_memory()[0]"));
  round(2000);
  GilGuard gil;
  // The tuple forces a collection before the reading within a single expression, so garbage
  // awaiting collection doesn't count as a leak.
  PyRef grown = test::eval_python("(gc.collect(), tracemalloc.get_traced_memory()[0] - _before)[1]");
  ASSERT_TRUE(grown);
  // 10,000 calls: one leaked object per call would add well over 300 KiB; interpreter caches and
  // free lists account for a few KiB of noise.
  EXPECT_LT(PyLong_AsLong(grown), 160 * 1024);
  test::run_python("tracemalloc.stop(); sys.stdout = _out");
}

TEST(WsgiAdapter, WsgirefValidatorFindsNoFault) {
  // The validator raises on a breach of the protocol, and the "error" filter turns its warnings
  // into exceptions too, so either one fails the call. The declared length is the body plus the
  // three bytes of "ok:".
  ASSERT_TRUE(test::run_python(R"(
import warnings, wsgiref.validate
def _plain(environ, start_response):
    body = environ['wsgi.input'].read(int(environ.get('CONTENT_LENGTH') or 0))
    start_response('200 OK', [('Content-Type', 'text/plain'), ('Content-Length', str(len(body) + 3))])
    return [b'ok:', body]
validated_app = wsgiref.validate.validator(_plain)
warnings.simplefilter('error')
)"));
  GilGuard gil;
  PyRef app = test::eval_python("validated_app");
  ASSERT_TRUE(app);
  for (auto method : {HttpMethod::GET, HttpMethod::POST}) {
    // Without a host header the server name and port must come from kServer, and the validator has
    // to accept those as well.
    for (bool with_host : {true, false}) {
      Headers headers;
      if (with_host) headers.emplace_back("host", "localhost:9");
      auto r = call_wsgi_app(app, kServer, make_request(method, "/v?x=1", headers, method == HttpMethod::POST ? "b" : ""));
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->status, 200);
    }
  }
  // The filters are global to the interpreter, so "error" would otherwise also apply to Python
  // code run by later tests.
  test::run_python("warnings.resetwarnings()");
}

}  // namespace
}  // namespace mervane::py
