// The checks every request passes between being read and reaching the application, and the error
// responses that answer a refused or failed request.
//
// Both are pure: they read the request and the context and build a new response. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/http/app_bridge.hpp"
#include "core/http/request.hpp"
#include "core/http/response.hpp"

namespace mervane {

// Steps shared by every engine, in order: (1) a POST or PUT with a stored body but no readable
// Content-Length must be chunked, else MissingHeader "Content-Length"; (2) with strict_http: an
// HTTP/1.1 request needs Host (MissingHeader "Host"); a Content-Length must be UTF-8 ("Invalid
// Content-Length encoding"), a number ("Invalid Content-Length") and must not come with a chunked
// Transfer-Encoding ("Conflicting Content-Length and Transfer-Encoding").
Result<void> check_request_framing(const HttpRequest& request, bool strict_http);

// The sync loop's checks: the shared steps, then the refusal of an ASGI configuration
// (RuntimeError "ASGI requires async worker (sync handler used)").
Result<void> check_request(const HttpRequest& request, const HandlerContext& context);

// The one table mapping an error to its response status: 500 for an application failure whatever
// its variant; else 400 for HttpParseError (or the status it carries: 414, 431 or 501),
// MissingHeader and InvalidHeaderValue, 405 InvalidHttpMethod, 505 InvalidHttpVersion, 413
// PayloadTooLarge, 408 RequestTimeout, 503 MaxConnectionsReached, 500 for everything else. On
// HTTP/1 every error response is followed by closing the connection.
std::uint16_t error_status(const ServerError& error) noexcept;

// True when the error body should be JSON: no request, no Accept header, or an Accept value that
// contains "application/json" or "+json" (ASCII case folded).
bool prefers_json(const HttpRequest* request) noexcept;

// Appends `text` to `out` as the inside of a JSON string (RFC 8259): '"', '\\' and U+0000-U+001F
// escaped, everything else unchanged.
void append_json_escaped(std::string& out, std::string_view text);

// What the response to an application failure says, in place of the error's text.
inline constexpr std::string_view kApplicationFailureText = "Internal Server Error";

// The response for an error: its status, version HTTP/1.1, and a JSON body {"error": "..."} or a
// text body "Error: ..." chosen by prefers_json, with content-type then content-length; a 405
// also carries "allow" with kAllowedMethods between them. For an application failure the body
// holds only kApplicationFailureText: {"error": "Internal Server Error"}, or that text alone.
HttpResponse error_response(const ServerError& error, const HttpRequest* request);

}  // namespace mervane
