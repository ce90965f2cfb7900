/*
 * Checks the connection's decisions without opening a socket: which errors count as recoverable,
 * and how a request and a response become an HTTP/1 head with its framing. Requests are parsed
 * from text by request_for and handed to plan_http1_response or plan_refusal. These fill the
 * caller's head string and may rewrite the response, while the plan says whether to keep the
 * connection, how much to write and whether the application was at fault. The date changes from
 * run to run, so undated() removes it before heads are compared whole.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "core/http/engine/recoverable.hpp"
#include "core/http/engine/response_plan.hpp"
#include "core/http/http_date.hpp"

namespace mervane {
namespace {

// The kind of error does not always settle the answer. An io_error depends on its errno,
// ECONNRESET against ENOENT, and an io_error_message on its text, so rewording such a message can
// change how its error is classed.
TEST(IsRecoverable, ClassifiesEndingErrors) {
  struct Row {
    ServerError error;
    bool recoverable;
  };
  const Row rows[] = {
      {ServerError::http_parse_error("x"), true},
      {ServerError::invalid_http_method("PROPFIND"), true},
      {ServerError::invalid_http_version("x"), true},
      {ServerError::missing_header("Host"), true},
      {ServerError::payload_too_large(1), true},
      {ServerError::request_timeout(5), true},
      {ServerError::connection_error("x"), true},
      {ServerError::max_connections_reached(1), true},
      {ServerError::io_error(ECONNRESET), true},
      {ServerError::io_error(EPIPE), true},
      {ServerError::io_error(EAGAIN), true},
      {ServerError::io_error(ETIMEDOUT), true},
      {ServerError::io_error(EINTR), true},
      {ServerError::io_error(ENOTCONN), true},
      {ServerError::io_error(ECONNABORTED), true},
      {ServerError::io_error_message("unexpected end of file"), true},
      {ServerError::io_error(ENOENT), false},
      {ServerError::io_error_message("file body ended before its announced length"), false},
      {ServerError::invalid_header_value("x"), false},
      {ServerError::runtime_error("x"), false},
      {ServerError::config_error("x"), false},
  };
  for (const Row& row : rows) {
    // The rows have no names, so the structural text tells which error failed.
    SCOPED_TRACE(row.error.debug());
    EXPECT_EQ(is_recoverable(row.error), row.recoverable);
  }
}

// `head_text` must contain a blank line, because the parser is given the offset of the first one:
// 23 for "GET / HTTP/1.1" followed by "Host: x".
HttpRequest request_for(std::string_view head_text) {
  auto parsed = parse_request_head(Bytes::copy_of(head_text), head_text.find("\r\n\r\n"), PeerAddress{});
  EXPECT_TRUE(parsed.has_value());
  return std::move(parsed->request);
}

// The head without its date line, which every head carries once.
std::string undated(std::string head) {
  // The leading CRLF ties the match to the start of a line, so "date: " inside another field's
  // name or value is not taken for it.
  const std::size_t at = head.find("\r\ndate: ");
  EXPECT_NE(at, std::string::npos) << head;
  // EXPECT_NE does not stop the function, and erase() at npos would throw, so a head without a
  // date goes back unchanged.
  if (at == std::string::npos) return head;
  // Starts two bytes on, past the CRLF that was just matched; otherwise the search would find that
  // one again and give an empty line.
  const std::size_t end = head.find("\r\n", at + 2);
  // Six is the length of "date: "; the value after it has a fixed size.
  EXPECT_EQ(end - at - 2, 6 + kHttpDateSize);
  // Removes the CRLF before the line and leaves the one after it, so the neighbouring lines stay
  // properly separated.
  head.erase(at, end - at);
  EXPECT_EQ(head.find("\r\ndate: "), std::string::npos);
  return head;
}

// With a declared length the stream goes out unchunked and the length becomes the write limit.
// With none, chunked coding marks the end and there is no limit.
TEST(ResponsePlan, StreamedBodyIsFramedByTheApplicationsLength) {
  HttpRequest request = request_for("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  HttpResponse response;
  response.set_header("content-length", "999");
  response.body = StreamBody{};
  std::string head;
  auto plan = engine::plan_http1_response(request, BodyFraming{}, response, false, head);
  EXPECT_FALSE(plan.framing.chunked);
  EXPECT_EQ(plan.write_limit, 999u);
  EXPECT_EQ(undated(head), "HTTP/1.1 200 OK\r\ncontent-length: 999\r\n\r\n");

  HttpResponse unsized;
  unsized.body = StreamBody{};
  // `head` still holds the first response's text here. The exact comparison below therefore also
  // proves that planning replaces the string and does not append to it.
  plan = engine::plan_http1_response(request, BodyFraming{}, unsized, false, head);
  EXPECT_TRUE(plan.framing.chunked);
  EXPECT_EQ(plan.write_limit, std::nullopt);
  EXPECT_EQ(undated(head), "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n");
}

// Framing fields that are clumsy but have one clear meaning are tidied, and the response goes out
// normally. Those with no valid reading are turned into a 500.
TEST(ResponsePlan, ApplicationsFramingFieldsAreMadeReadable) {
  HttpRequest request = request_for("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head;
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string head;  // undated
  };
  // Equal lengths fold into one. Transfer-Encoding fields are joined in order, chunked is added at
  // the end if it is missing, and repeats of it collapse. Once a coding frames the body,
  // Content-Length is dropped, as the two together would be ambiguous.
  const Row rows[] = {
      {"repeated_length_once", {{"content-length", "5, 5"}, {"content-length", "5"}},
       "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n"},
      {"codings_get_chunked", {{"transfer-encoding", "gzip"}, {"transfer-encoding", "br"}, {"content-length", "5"}},
       "HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, br, chunked\r\n\r\n"},
      {"chunked_twice_once", {{"transfer-encoding", "chunked"}, {"transfer-encoding", " Chunked ,"}},
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n"},
      {"codings_then_chunked_twice", {{"transfer-encoding", "gzip, chunked, chunked"}},
       "HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, chunked\r\n\r\n"},
      // Identity is no coding: never sent, and alone as if absent (the known length frames it).
      {"identity_alone_dropped", {{"transfer-encoding", " Identity "}}, "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n"},
      {"identity_alone_own_length_kept", {{"transfer-encoding", "identity"}, {"content-length", "5"}},
       "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n"},
      {"identity_left_out_of_codings", {{"transfer-encoding", "gzip, IDENTITY"}},
       "HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, chunked\r\n\r\n"},
      {"identity_before_chunked_left_out", {{"transfer-encoding", "identity, chunked"}},
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpResponse response;
    // Fields are appended, not set, because several rows need the same name twice.
    for (const auto& [n, v] : row.fields) ASSERT_TRUE(response.append_header(n, v));
    // Five bytes, to agree with the length of 5 in the rows, so that no length mismatch disturbs
    // the result.
    response.body = FullBody{Bytes::copy_of("hello")};
    auto plan = engine::plan_http1_response(request, BodyFraming{}, response, false, head);
    EXPECT_EQ(undated(head), row.head);
    // Tidying is not treated as a fault: the connection stays open and nothing is reported against
    // the application.
    EXPECT_TRUE(plan.framing.keep_alive);
    EXPECT_FALSE(plan.app_error);
  }
  // A length no client could read: the application's error, answered 500 and closed.
  HttpResponse invalid;
  // "5, 6" offers two different lengths, and picking either could put the client out of step with
  // the bytes that follow.
  ASSERT_TRUE(invalid.append_header("content-length", "5, 6"));
  invalid.body = FullBody{Bytes::copy_of("hello")};
  auto plan = engine::plan_http1_response(request, BodyFraming{}, invalid, false, head);
  // The caller's own response object is rewritten, so code that uses its status after planning
  // sees 500 and not what the application set.
  EXPECT_EQ(invalid.status, 500);
  EXPECT_EQ(plan.app_error, "Response to GET /x: invalid Content-Length \"5, 6\" (its values differ); answered 500 in its place");
  EXPECT_FALSE(plan.framing.keep_alive);
  // The length of 34 belongs to the replacement body; the five bytes of "hello" are gone.
  EXPECT_EQ(undated(head), "HTTP/1.1 500 Internal Server Error\r\ncontent-type: application/json\r\n"
                           "content-length: 34\r\nconnection: close\r\n\r\n");

  // A coding an HTTP/1.0 client cannot be told of: the same.
  HttpRequest http10 = request_for("GET /x?q HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  HttpResponse coded;
  ASSERT_TRUE(coded.append_header("transfer-encoding", "gzip, chunked"));
  coded.body = FullBody{Bytes::copy_of("hello")};
  plan = engine::plan_http1_response(http10, BodyFraming{}, coded, false, head);
  EXPECT_EQ(coded.status, 500);
  // The message names the path without its query: the target was /x?q and the text says /x.
  EXPECT_EQ(plan.app_error, "Response to GET /x: Transfer-Encoding \"gzip, chunked\" cannot be sent over HTTP/1.0 "
                            "(it has no transfer codings); answered 500 in its place");
  // The request asked for keep-alive, but the replaced response closes the connection all the
  // same.
  EXPECT_FALSE(plan.framing.keep_alive);
  EXPECT_EQ(undated(head), "HTTP/1.0 500 Internal Server Error\r\ncontent-type: application/json\r\n"
                           "content-length: 34\r\nconnection: close\r\n\r\n");
}

// When the body's size is known before sending, a wrong declared length is found while planning,
// and known_fault() reports it with both numbers.
TEST(ResponsePlan, KnownBodyAgainstTheApplicationsLength) {
  HttpRequest request = request_for("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head;
  // A file longer than the declared length is read up to it; the mismatch is the application's.
  HttpResponse file;
  file.set_header("content-length", "4");
  file.body = FileBody{"/unused", 0, 10};
  // The last argument repeats the file's size of 10, which the plan reports as the actual length
  // against the declared 4.
  auto plan = engine::plan_http1_response(request, BodyFraming{}, file, false, head, 10);
  // The length to read is cut from 10 to 4, so the client gets just what the head promised. For a
  // file this cut does the limiting, and write_limit stays empty.
  EXPECT_EQ(plan.known_length, 4u);
  EXPECT_EQ(plan.write_limit, std::nullopt);
  // The four bytes would satisfy the client, yet the mismatch still costs the connection.
  EXPECT_FALSE(plan.framing.keep_alive);
  ASSERT_TRUE(plan.known_fault());
  EXPECT_EQ(plan.known_fault()->declared, 4u);
  EXPECT_EQ(plan.known_fault()->actual, 10u);
  EXPECT_TRUE(plan.known_fault()->longer);
  // A body that matches is no fault.
  HttpResponse full;
  full.set_header("content-length", "5");
  full.body = FullBody{Bytes::copy_of("hello")};
  plan = engine::plan_http1_response(request, BodyFraming{}, full, false, head);
  EXPECT_FALSE(plan.known_fault());
  // A body held in memory is bounded by write_limit, here its own five bytes.
  EXPECT_EQ(plan.write_limit, 5u);
  EXPECT_TRUE(plan.framing.keep_alive);
  EXPECT_EQ(undated(head), "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n");
}

// A 204 has no body by definition, so the declared length of 0 is removed along with the bytes the
// application supplied.
TEST(ResponsePlan, NoContentDropsTheFramingFields) {
  HttpRequest request = request_for("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  HttpResponse response(204);
  response.set_header("content-length", "0");
  response.body = FullBody{Bytes::copy_of("ignored")};
  std::string head;
  auto plan = engine::plan_http1_response(request, BodyFraming{}, response, false, head);
  EXPECT_FALSE(plan.send_body);
  EXPECT_EQ(undated(head), "HTTP/1.1 204 No Content\r\n\r\n");
}

TEST(ResponsePlan, HeadKeepsTheHeadAndSendsNoBody) {
  HttpRequest request = request_for("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
  HttpResponse response;
  response.body = FullBody{Bytes::copy_of("hello")};
  std::string head;
  auto plan = engine::plan_http1_response(request, BodyFraming{}, response, false, head);
  EXPECT_FALSE(plan.send_body);
  // What the application's HEAD body holds is not the GET's body: no length is made up from it.
  EXPECT_EQ(undated(head), "HTTP/1.1 200 OK\r\n\r\n");
  // No body bytes follow the head, and a client that sent HEAD expects none, so both sides agree
  // where the next response starts.
  EXPECT_TRUE(plan.framing.keep_alive);
}

TEST(ResponsePlan, ErrorResponseAnnouncesTheClose) {
  HttpRequest request = request_for("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  HttpResponse response(500);
  response.body = FullBody{Bytes::copy_of("x")};
  std::string head;
  // This call passes true where the other tests pass false. It alone forces the close, since the
  // request is HTTP/1.1 and would otherwise keep the connection.
  auto plan = engine::plan_http1_response(request, BodyFraming{}, response, true, head);
  EXPECT_FALSE(plan.framing.keep_alive);
  // Only the closing field matters here, so the head is searched instead of compared whole, and
  // the date can stay in.
  EXPECT_NE(head.find("connection: close\r\n"), std::string::npos);
}

// A refusal may come before any request could be read. Then the answer is HTTP/1.1 with a JSON
// body; with a request, its version, its Accept field and its method shape the answer.
TEST(ResponsePlan, RefusalsCloseAndFollowTheRequestTheyHave) {
  struct Row {
    const char* name;
    std::optional<std::string> request;  // none: the head could not be read
    std::string head;
    std::string body;
  };
  // The expected lengths are computed from these two strings, so the head and the body of a row
  // cannot drift apart.
  const std::string json = R"({"error": "HTTP parse error: Invalid Content-Length"})";
  const std::string text = "Error: HTTP parse error: Invalid Content-Length";
  const Row rows[] = {
      {"no_request_json_http11", std::nullopt,
       "HTTP/1.1 400 Bad Request\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(json.size()) +
           "\r\nconnection: close\r\n\r\n",
       json},
      {"http10_request_text", "POST / HTTP/1.0\r\nAccept: text/html\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 400 Bad Request\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: " +
           std::to_string(text.size()) + "\r\nconnection: close\r\n\r\n",
       text},
      // HEAD: the same head, no body bytes after it.
      {"head_request_no_body", "HEAD / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(json.size()) +
           "\r\nconnection: close\r\n\r\n",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared outside the `if` because plan_refusal is given a pointer to it, which must stay
    // valid during the call. Null stands for no request.
    std::optional<HttpRequest> request;
    if (row.request) request = request_for(*row.request);
    HttpResponse response;
    engine::ResponsePlan plan;
    std::string head;
    // Head and plan come back through the arguments and the body as the result. For HEAD the
    // result is empty although the head still gives the JSON body's length.
    auto body = engine::plan_refusal(ServerError::http_parse_error("Invalid Content-Length"),
                                     request ? &*request : nullptr, response, plan, head);
    EXPECT_EQ(undated(head), row.head);
    EXPECT_EQ(body, row.body);
    // Holds even for the row whose request asks for keep-alive.
    EXPECT_FALSE(plan.framing.keep_alive);
    EXPECT_EQ(response.status, 400);
  }
}

}  // namespace
}  // namespace mervane
