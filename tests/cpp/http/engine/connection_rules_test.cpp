#include <gtest/gtest.h>

#include <cerrno>

#include "core/http/engine/recoverable.hpp"
#include "core/http/engine/response_plan.hpp"

namespace mervane {
namespace {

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
    SCOPED_TRACE(row.error.debug());
    EXPECT_EQ(is_recoverable(row.error), row.recoverable);
  }
}

HttpRequest request_for(std::string_view head_text) {
  auto parsed = parse_request_head(Bytes::copy_of(head_text), head_text.find("\r\n\r\n"), PeerAddress{});
  EXPECT_TRUE(parsed.has_value());
  return std::move(parsed->request);
}

TEST(ResponsePlan, ChunkedBodyDropsTheApplicationsContentLength) {
  HttpRequest request = request_for("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  HttpResponse response;
  response.set_header("content-length", "999");
  response.body = StreamBody{};
  std::string head;
  auto plan = engine::plan_http1_response(request, BodyFraming{}, response, false, head);
  EXPECT_TRUE(plan.framing.chunked);
  EXPECT_EQ(head, "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n");
}

TEST(ResponsePlan, HeadKeepsTheHeadAndSendsNoBody) {
  HttpRequest request = request_for("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
  HttpResponse response;
  response.body = FullBody{Bytes::copy_of("hello")};
  std::string head;
  auto plan = engine::plan_http1_response(request, BodyFraming{}, response, false, head);
  EXPECT_FALSE(plan.send_body);
  EXPECT_EQ(plan.access_size, 5u);
  EXPECT_EQ(head, "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n");
  EXPECT_TRUE(plan.framing.keep_alive);
}

TEST(ResponsePlan, ErrorResponseAnnouncesTheClose) {
  HttpRequest request = request_for("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  HttpResponse response(500);
  response.body = FullBody{Bytes::copy_of("x")};
  std::string head;
  auto plan = engine::plan_http1_response(request, BodyFraming{}, response, true, head);
  EXPECT_FALSE(plan.framing.keep_alive);
  EXPECT_NE(head.find("connection: close\r\n"), std::string::npos);
}

}  // namespace
}  // namespace mervane
