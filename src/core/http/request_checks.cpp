#include "core/http/request_checks.hpp"

#include "core/text.hpp"

namespace mervane {

namespace {

// Lower-cases a chunk of bytes (ASCII) and tests for "chunked", with no UTF-8 requirement.
bool raw_contains_chunked(std::string_view value) noexcept { return ascii_icontains(value, "chunked"); }

}  // namespace

Result<void> check_request_framing(const HttpRequest& request, bool strict_http) {
  // 1. A POST or PUT that carries a body must say how long it is. HTTP/2 frames delimit a body
  //    themselves (END_STREAM), so there a body needs no content-length (RFC 9113 section 8.1).
  if ((request.method == HttpMethod::POST || request.method == HttpMethod::PUT) && !request.content_length() &&
      request.body && request.version != HttpVersion::Http20) {
    auto te = request.get_header("transfer-encoding");
    if (!te || te->empty() || !is_valid_utf8(*te) || !raw_contains_chunked(*te))
      return fail(ServerError::missing_header("Content-Length"));
  }
  if (!strict_http) return {};
  // 2. Strict checks.
  if (request.version == HttpVersion::Http11 && !request.get_header("host"))
    return fail(ServerError::missing_header("Host"));
  auto te = request.get_header("transfer-encoding");
  const bool chunked = te && raw_contains_chunked(*te);
  if (auto cl = request.get_header("content-length")) {
    if (!is_valid_utf8(*cl)) return fail(ServerError::http_parse_error("Invalid Content-Length encoding"));
    if (!parse_content_length(*cl)) return fail(ServerError::http_parse_error("Invalid Content-Length"));
    if (chunked) return fail(ServerError::http_parse_error("Conflicting Content-Length and Transfer-Encoding"));
  }
  return {};
}

Result<void> check_request(const HttpRequest& request, const HandlerContext& context) {
  if (auto r = check_request_framing(request, context.strict_http); !r) return r;
  if (context.is_asgi) return fail(ServerError::runtime_error("ASGI requires async worker (sync handler used)"));
  return {};
}

std::uint16_t error_status(const ServerError& error) noexcept {
  using K = ServerError::Kind;
  if (error.application_failure()) return 500;
  switch (error.kind()) {
    case K::HttpParseError: return error.parse_status() != 0 ? error.parse_status() : 400;
    case K::MissingHeader:
    case K::InvalidHeaderValue: return 400;
    case K::InvalidHttpMethod: return 405;
    case K::InvalidHttpVersion: return 505;
    case K::PayloadTooLarge: return 413;
    case K::RequestTimeout: return 408;
    case K::MaxConnectionsReached: return 503;
    default: return 500;
  }
}

bool prefers_json(const HttpRequest* request) noexcept {
  if (request == nullptr) return true;
  auto accept = request->get_header("accept");
  if (!accept) return true;
  return ascii_icontains(*accept, "application/json") || ascii_icontains(*accept, "+json");
}

void append_json_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out.append(esc, 6);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
}

HttpResponse error_response(const ServerError& error, const HttpRequest* request) {
  HttpResponse response(error_status(error));
  response.version = HttpVersion::Http11;
  // What an application failure says (a connection string, a path, a query) is none of the
  // client's business: it learns only that the server failed, and the error log has the rest.
  const bool hidden = error.application_failure();
  std::string text = hidden ? std::string(kApplicationFailureText) : error.to_string();
  std::string body;
  if (prefers_json(request)) {
    body.reserve(text.size() + 16);
    body.append("{\"error\": \"");
    append_json_escaped(body, text);
    body.append("\"}");
    response.set_header("content-type", "application/json");
  } else if (hidden) {
    body = std::move(text);
    response.set_header("content-type", "text/plain; charset=utf-8");
  } else {
    body.reserve(text.size() + 7);
    body.append("Error: ");
    body.append(text);
    response.set_header("content-type", "text/plain; charset=utf-8");
  }
  // A 405 names the methods that are served (RFC 9110 section 15.5.6).
  if (response.status == 405) response.set_header("allow", kAllowedMethods);
  response.set_text_body(Bytes::from_string(std::move(body)));
  return response;
}

namespace {
asio::awaitable<Result<HttpResponse>> ready(Result<HttpResponse> r) { co_return r; }
}  // namespace

// Not a coroutine itself: on the ASGI path it returns the application's awaitable directly, so a
// request pays for no extra coroutine frame here.
asio::awaitable<Result<HttpResponse>> handle_asgi_request(const HandlerContext& ctx, const HttpRequest& request) {
  if (auto r = check_request_framing(request, ctx.strict_http); !r) return ready(fail(std::move(r.error())));
  if (!ctx.app) return ready(fail(ServerError::runtime_error("ASGI executor is not initialized")));
  if (ctx.is_asgi) return ctx.app->call_asgi_app(request);
  // A WSGI application in the async worker runs in place, blocking this runtime thread under the
  // Python lock for the length of the call.
  return ready(ctx.app->call_wsgi_app(request));
}

}  // namespace mervane
