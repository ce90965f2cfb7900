// Request checks, error responses and the async request entry.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "core/http/request_checks.hpp"
#include "support/fake_app.hpp"

namespace mervane {
namespace {

using testing::FakeApp;

// Runs the text through the real head parser, so head must contain the blank line whose offset is
// passed as its end. A refusal recorded in the ParsedHead is dropped here, which lets a head with
// bad framing still yield a request for the later checks. Failure is reported with ADD_FAILURE
// because ASSERT macros need a void function.
HttpRequest make(std::string head, std::optional<std::string> body = std::nullopt) {
  auto got = parse_request_head(Bytes::copy_of(head), head.find("\r\n\r\n"), {});
  if (!got) {
    ADD_FAILURE() << head << ": " << got.error().to_string();
    return {};
  }
  HttpRequest r = std::move(got->request);
  // An empty string counts as no body, so r.body then stays as the parser left it.
  if (body && !body->empty()) r.body = Bytes::copy_of(*body);
  return r;
}

// One framing case: what to build, the mode to check it in, and the exact display text expected
// back.
struct CheckRow {
  const char* name;
  std::string head;
  std::optional<std::string> body;
  bool strict;
  std::string error;  // empty: passes
};

// The same three-byte body needs a length on POST and PUT but not on GET, and gzip alone does not
// stand in for one. The strict rows about lengths carry a Host, so the missing-Host error cannot
// be what they meet. strict_conflict and lenient_conflict_passes pair the same two headers and
// differ in outcome through the mode.
const CheckRow kChecks[] = {
    {"post_chunked_empty_body_passes", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", std::nullopt, false, ""},
    {"post_without_framing_no_body", "POST / HTTP/1.1\r\n\r\n", std::nullopt, false, ""},
    {"post_body_without_length", "POST / HTTP/1.1\r\n\r\n", "abc", false,
     "Missing required header: Content-Length"},
    {"put_body_gzip_only", "PUT / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "abc", false,
     "Missing required header: Content-Length"},
    {"get_body_without_length_passes", "GET / HTTP/1.1\r\n\r\n", "abc", false, ""},
    {"strict_11_without_host", "GET / HTTP/1.1\r\n\r\n", std::nullopt, true, "Missing required header: Host"},
    {"strict_10_without_host", "GET / HTTP/1.0\r\n\r\n", std::nullopt, true, ""},
    {"strict_bad_length", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: abc\r\n\r\n", std::nullopt, true,
     "HTTP parse error: Invalid Content-Length"},
    {"strict_non_utf8_length", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: \xff\r\n\r\n", std::nullopt, true,
     "HTTP parse error: Invalid Content-Length encoding"},
    {"strict_conflict", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: CHUNKED\r\n\r\n",
     "hello", true, "HTTP parse error: Conflicting Content-Length and Transfer-Encoding"},
    {"strict_length_with_gzip", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: gzip\r\n\r\n",
     "hello", true, ""},
    {"lenient_conflict_passes", "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
     "hello", false, ""},
};

// The rows run as suite Rows/Checks, so the plain TEST(Checks, ...) further down forms a separate
// suite and does not mix fixtures with this one.
class Checks : public ::testing::TestWithParam<CheckRow> {};

TEST_P(Checks, FirstFailureInOrder) {
  const CheckRow& row = GetParam();
  HttpRequest r = make(row.head, row.body);
  auto got = check_request_framing(r, row.strict);
  if (row.error.empty()) {
    // The streamed got.error() is evaluated just when the expectation fails, which is when there
    // is an error to read.
    EXPECT_TRUE(got) << got.error().to_string();
  } else {
    // Must stop the test here on success, since the next line reads the error.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), row.error);
  }
}

// The row's name becomes the end of the test name, so names must be unique and hold just letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, Checks, ::testing::ValuesIn(kChecks),
                         [](const auto& info) { return std::string(info.param.name); });

// Both requests are bound to be refused for ASGI, and the first also lacks Host. Getting
// MissingHeader for it shows that the framing checks run before the ASGI refusal. The null
// application is enough because neither request gets as far as a call.
TEST(Checks, SyncLoopRefusesAsgiAfterTheOtherChecks) {
  HandlerContext ctx{nullptr, true, true};
  auto missing_host = check_request(make("GET / HTTP/1.1\r\n\r\n"), ctx);
  ASSERT_FALSE(missing_host);
  EXPECT_EQ(missing_host.error().kind(), ServerError::Kind::MissingHeader);
  auto asgi = check_request(make("GET / HTTP/1.1\r\nHost: a\r\n\r\n"), ctx);
  ASSERT_FALSE(asgi);
  EXPECT_EQ(asgi.error().to_string(), "Runtime error: ASGI requires async worker (sync handler used)");
}

TEST(ErrorResponse, StatusTable) {
  struct Case {
    ServerError error;
    std::uint16_t status;
  };
  // Faults in the request give 4xx or 505, a full server gives 503, and I/O, Python and runtime
  // failures give 500.
  const Case cases[] = {
      {ServerError::http_parse_error("x"), 400},     {ServerError::missing_header("Host"), 400},
      {ServerError::invalid_header_value("x"), 400}, {ServerError::invalid_http_method("X"), 405},
      {ServerError::invalid_http_version("x"), 505}, {ServerError::payload_too_large(1), 413},
      {ServerError::request_timeout(5), 408},        {ServerError::max_connections_reached(3), 503},
      {ServerError::io_error(EPIPE), 500},           {ServerError::python_error("boom"), 500},
      {ServerError::runtime_error("Invalid response header"), 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.to_string());
    // With no request to consult, the response must still be complete, including a version.
    HttpResponse r = error_response(c.error, nullptr);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.version, HttpVersion::Http11);
    // A 405 names the methods served, and only a 405.
    if (c.status == 405)
      EXPECT_EQ(r.headers.get("allow"), "GET, HEAD, POST, PUT, DELETE, PATCH, OPTIONS, TRACE, CONNECT");
    else
      EXPECT_FALSE(r.headers.contains("allow"));
  }
}

TEST(ErrorResponse, AcceptRuleChoosesJsonOrText) {
  struct Case {
    const char* accept;  // nullptr: no Accept header
    bool json;
  };
  const Case cases[] = {{nullptr, true},
                        {"*/*", false},
                        {"text/html", false},
                        {"APPLICATION/JSON; q=1", true},
                        {"application/problem+json", true},
                        {"application/vnd.api+JSON", true},
                        {"application/jsonp", true},
                        {"json", false}};
  // The message is 39 bytes long, so the JSON body is 11 + 39 + 2 = 52 bytes and the text body 7 +
  // 39 = 46.
  const ServerError err = ServerError::missing_header("Content-Length");
  for (const auto& c : cases) {
    // Streaming a null char pointer is undefined, hence the substitute text.
    SCOPED_TRACE(c.accept ? c.accept : "<none>");
    std::string head = "GET / HTTP/1.1\r\n";
    if (c.accept) head += std::string("Accept: ") + c.accept + "\r\n";
    HttpRequest req = make(head + "\r\n");
    HttpResponse r = error_response(err, &req);
    // std::get below would throw on another alternative, so the test stops here instead.
    ASSERT_TRUE(std::holds_alternative<FullBody>(r.body));
    std::string body(std::get<FullBody>(r.body).bytes.view());
    if (c.json) {
      EXPECT_EQ(body, "{\"error\": \"Missing required header: Content-Length\"}");
      // Comparing the whole head also pins the header order and shows that no further header is
      // added.
      EXPECT_EQ(write_response_head(r, HttpVersion::Http11),
                "HTTP/1.1 400 Bad Request\r\ncontent-type: application/json\r\ncontent-length: " +
                    std::to_string(body.size()) + "\r\n\r\n");
    } else {
      EXPECT_EQ(body, "Error: Missing required header: Content-Length");
      EXPECT_EQ(r.headers.get("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.headers.get("content-length"), std::to_string(body.size()));
    }
  }
}

TEST(ErrorResponse, ApplicationFailureSaysOnlyThatTheServerFailed) {
  // Whatever the variant and its text (a secret in it, a status of its own), the client learns
  // only that the server failed, in the format its Accept header asks for.
  struct Case {
    ServerError error;
    const char* accept;  // nullptr: no Accept header
    const char* ctype;
    const char* body;
  };
  // Sets the flag on a copy and leaves variant and text alone, so the flag is what explains the
  // changed response.
  auto failed = [](ServerError e) {
    e.set_application_failure();
    return e;
  };
  // http_parse_error gives 400 in StatusTable but 500 here once marked. The text form also loses
  // its "Error: " prefix.
  const Case cases[] = {
      {failed(ServerError::python_error("RuntimeError: postgres://admin:s3cret@db/prod")), nullptr, "application/json",
       "{\"error\": \"Internal Server Error\"}"},
      {failed(ServerError::python_error("RuntimeError: postgres://admin:s3cret@db/prod")), "*/*",
       "text/plain; charset=utf-8", "Internal Server Error"},
      {failed(ServerError::http_parse_error("Invalid status code")), "text/html", "text/plain; charset=utf-8",
       "Internal Server Error"},
      {failed(ServerError::asgi_timeout(30)), "application/json", "application/json",
       "{\"error\": \"Internal Server Error\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.to_string());
    std::string head = "GET / HTTP/1.1\r\n";
    if (c.accept) head += std::string("Accept: ") + c.accept + "\r\n";
    HttpRequest req = make(head + "\r\n");
    HttpResponse r = error_response(c.error, &req);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.headers.get("content-type"), c.ctype);
    ASSERT_TRUE(std::holds_alternative<FullBody>(r.body));
    // The view makes this a comparison of characters, not of pointers.
    EXPECT_EQ(std::get<FullBody>(r.body).bytes.view(), c.body);
    EXPECT_EQ(r.headers.get("content-length"), std::to_string(std::string_view(c.body).size()));
  }
}

TEST(ErrorResponse, JsonEscaping) {
  struct Case {
    std::string text, escaped;
  };
  const Case cases[] = {
      {"say \"hi\"", "say \\\"hi\\\""},
      {"back\\slash", "back\\\\slash"},
      {"line\nfeed\ttab\r", "line\\nfeed\\ttab\\r"},
      {std::string("nul\0bell\x07\x1f", 10), "nul\\u0000bell\\u0007\\u001f"},
      {"caf\xc3\xa9 / \x7f", "caf\xc3\xa9 / \x7f"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_escaped(out, c.text);
    EXPECT_EQ(out, c.escaped);
  }
  // Shows that the response builder applies the same escaping to the message it embeds.
  HttpResponse r = error_response(ServerError::python_error("ValueError: bad \"x\""), nullptr);
  EXPECT_EQ(std::get<FullBody>(r.body).bytes.view(), "{\"error\": \"Python error: ValueError: bad \\\"x\\\"\"}");
}

// Drives the coroutine to its end on a private io_context. Capturing by reference works because
// run() blocks until no work is left, so ctx, r and out outlive the coroutine.
Result<HttpResponse> run_entry(const HandlerContext& ctx, const HttpRequest& r) {
  asio::io_context io;
  // The optional lets the result be built inside the coroutine, and it must be filled before the
  // dereference at the end.
  std::optional<Result<HttpResponse>> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await handle_asgi_request(ctx, r)); },
                 asio::detached);
  io.run();
  return std::move(*out);
}

TEST(AsyncEntry, ChecksThenDispatchesOnProtocol) {
  // One application serves the whole test, so its call counts add up from step to step.
  auto app = std::make_shared<FakeApp>();
  HttpRequest ok = make("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");

  auto asgi = run_entry(FakeApp::context(app, true), ok);
  ASSERT_TRUE(asgi);
  EXPECT_EQ(asgi->status, 200);
  EXPECT_EQ(app->asgi_calls(), 1u);

  // The second argument of context picks the protocol: true led to the ASGI counter above, false
  // leads to the WSGI one.
  auto wsgi = run_entry(FakeApp::context(app, false), ok);
  ASSERT_TRUE(wsgi);
  EXPECT_EQ(app->wsgi_calls(), 1u);

  // A refused check never reaches the application.
  auto refused = run_entry(FakeApp::context(app, true, true), make("GET / HTTP/1.1\r\n\r\n"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ServerError::Kind::MissingHeader);
  // Still 1 from the first run.
  EXPECT_EQ(app->asgi_calls(), 1u);

  // This request passes the checks, so the error comes from dispatch finding no application.
  auto no_app = run_entry(HandlerContext{nullptr, true, false}, ok);
  ASSERT_FALSE(no_app);
  EXPECT_EQ(no_app.error().to_string(), "Runtime error: ASGI executor is not initialized");
}

}  // namespace
}  // namespace mervane
