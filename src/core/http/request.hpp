// HttpRequest: one request as the engines hand it to the application bridge, and the parser that
// builds it from an HTTP/1 request head.
//
// Ownership: a parsed request owns its head (a Bytes split off the connection's read buffer);
// `path`, `query` and every header value are views into that head, and the lower-cased header names
// live in one block the request shares. All views stay valid as long as any copy of the request
// lives (copies share the storage). A request is used by one thread at a time; the storage it views
// is immutable, so it may move between threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/http/peer_address.hpp"

namespace mervane {

class RequestBodyReader;
class RequestBodySource;

enum class HttpVersion : std::uint8_t { Http10 = 1, Http11 = 2, Http20 = 3, Http30 = 4 };

// "HTTP/1.0", "HTTP/1.1", "HTTP/2.0", "HTTP/3.0"; "HTTP/1.1" for any other value.
std::string_view version_text(HttpVersion version) noexcept;

enum class HttpMethod : std::uint8_t {
  GET = 0, POST = 1, PUT = 2, DELETE = 3, PATCH = 4, HEAD = 5, OPTIONS = 6, TRACE = 7, CONNECT = 8,
};

std::string_view method_name(HttpMethod method) noexcept;
// The nine methods as the value of an Allow header.
inline constexpr std::string_view kAllowedMethods = "GET, HEAD, POST, PUT, DELETE, PATCH, OPTIONS, TRACE, CONNECT";
// Matches the text against the nine names exactly: method names are case-sensitive (RFC 9110
// section 9.1), so "get" is no GET but an unknown method that a peer in front may route
// otherwise. InvalidHttpMethod carrying the text otherwise.
Result<HttpMethod> parse_method(std::string_view text);

// How an HTTP/1 request body is framed.
enum class BodyKind : std::uint8_t { None = 0, ContentLength = 1, Chunked = 2 };

struct BodyFraming {
  BodyKind kind = BodyKind::None;
  std::uint64_t length = 0;  // the byte count when kind is ContentLength (> 0)
  // The body is chunked but a peer could have framed it otherwise: Content-Length came with it,
  // or the request is HTTP/1.0, which has no transfer codings (RFC 9112 sections 6.1 and 6.3).
  // The body is read as chunked, and the connection is closed after the response: nothing after
  // this request can be trusted.
  bool conflicting = false;
};

// One header line. `name` is lower-cased (ASCII); `value` is the value as the parser delimits it
// (optional white space around it removed). Both are views valid while the request lives.
struct HeaderEntry {
  std::string_view name;
  std::string_view value;
};

struct HttpRequest {
  std::vector<HeaderEntry> headers;  // in the order received, duplicates kept
  PeerAddress peer;
  Bytes head;                             // the head exactly as received; empty for HTTP/2
  std::string_view path;                  // the target before its first '?'
  std::optional<std::string_view> query;  // after the first '?', possibly empty
  std::optional<Bytes> body;              // set once read, and only when not empty
  HttpVersion version = HttpVersion::Http11;
  HttpMethod method = HttpMethod::GET;
  // The connection is TLS: the ASGI scope reports the scheme "https".
  bool tls = false;
  // The body while it is still arriving (a body the engine does not read before the call; `body`
  // is then unset): borrowed for the call. The sync worker sets the reader, the asynchronous
  // engines the source.
  RequestBodyReader* body_reader = nullptr;
  RequestBodySource* body_source = nullptr;
  // For a body that came whole (or none), a source that has no bytes to give but fails once the
  // client has gone: watched while a response streams, so an application that only listens
  // learns that its client left. Borrowed for the call; optional.
  RequestBodySource* client_watch = nullptr;
  // Storage of the lower-cased names (and, for records built by from_parts, of every view).
  std::shared_ptr<const char[]> storage;

  // Value of the first header whose name equals `name` lower-cased (ASCII); a linear scan.
  std::optional<std::string_view> get_header(std::string_view name) const noexcept;
  // The first Content-Length value read by parse_content_length (0 included), or nothing.
  std::optional<std::uint64_t> content_length() const noexcept;
  // True when the Expect header is valid UTF-8 and contains "100-continue" in any letter case.
  bool expects_continue() const noexcept;
  // Whether the client lets the connection serve another request after this one. Every
  // Connection line counts, the field being one list across its lines (RFC 9110 section 5.3):
  // HTTP/1.1 unless one contains "close"; HTTP/1.0 only when one contains "keep-alive" and none
  // "close"; false for other versions, and for CONNECT, whose following bytes are meant for a
  // tunnel this server does not open. Substring tests, any letter case.
  bool is_keep_alive() const noexcept;

  // The path or query view as a Bytes sharing the head's storage (for holders that outlive the
  // request, such as an application adapter).
  Bytes share(std::string_view inner) const noexcept;

  // Builds a record that owns copies of everything (used by HTTP/2 streams): one allocation for
  // the target and all header bytes, one for the header list. Header names are lower-cased.
  static HttpRequest from_parts(HttpMethod method, HttpVersion version, const PeerAddress& peer,
                                std::string_view target,
                                std::span<const std::pair<std::string_view, std::string_view>> headers);
};

// The transfer codings of every Transfer-Encoding line, read as one list (RFC 9110 section 5.3):
// add_codings takes one line after another. With `skip_identity` (an application's response) an
// element "identity", in any case, names the absence of a coding: it is counted in `identity` and
// is otherwise no element of the list. A request's identity is a coding like any other (refused).
struct TransferCodings {
  bool malformed = false;     // an element that is not a bare coding name (quotes, parameters, blanks)
  bool any = false;           // at least one coding
  unsigned chunked = 0;       // how often chunked appears
  unsigned trailing_chunked = 0;  // how often it appears at the end, after every other coding
  bool last_chunked = false;  // the final coding is chunked
  unsigned identity = 0;      // identity elements skipped
  std::string_view other;     // the first coding other than chunked
};
void add_codings(std::string_view value, TransferCodings& c, bool skip_identity = false) noexcept;

// The decimal number rule of header values such as Content-Length: non-empty, an optional single
// leading '+', then one or more ASCII digits and nothing else, fitting in 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text) noexcept;

// A Content-Length value (RFC 9110 section 8.6): one or more ASCII digits fitting in 64 bits, or a
// comma-separated list of such numbers that are all equal (a field line that an intermediary
// repeated), with optional blanks around each. No sign, no empty element, nothing else.
std::optional<std::uint64_t> parse_content_length(std::string_view value) noexcept;

// True when `value`, split at ',', has an element that, trimmed of white space, equals `token`
// ignoring ASCII case.
bool header_has_token(std::string_view value, std::string_view token) noexcept;

// True when `value` is a Host field value (RFC 9110 section 7.2): uri-host [ ":" port ], where
// uri-host is an IP literal in brackets or a non-empty reg-name (unreserved characters,
// percent-encodings and sub-delims other than ',', so a list of hosts is never one) and port is 1
// to 5 digits up to 65535. The empty value is accepted here: whether it may stand depends on the
// request target. No white space, no userinfo, nothing else.
bool is_valid_host(std::string_view value) noexcept;

// At most this many header lines in one head; more fail with "too many headers".
inline constexpr std::size_t kMaxHeaders = 64;

// Why a well-formed head cannot be trusted (see ParsedHead::refusal): its body framing, or the
// host it is for.
enum class FramingFault : std::uint8_t {
  None,
  InvalidContentLength,
  ConflictingContentLengths,
  InvalidTransferEncoding,
  UnsupportedCoding,
  MultipleHosts,
  InvalidHost,
  InvalidTargetAuthority,
  InvalidTarget,
};

struct ParsedHead {
  HttpRequest request;
  BodyFraming framing;
  FramingFault fault = FramingFault::None;
  std::string_view unsupported_coding;  // UnsupportedCoding: the coding, a view into the head

  // Set when the head is well formed but says nothing trustworthy about where its body ends, or
  // about which host it is for: the request must be refused with this error, its body never read,
  // and the connection closed. HttpParseError "Invalid Content-Length", "Conflicting
  // Content-Length headers", "Invalid Transfer-Encoding", "Unsupported transfer coding: {coding}"
  // (status 501), "Multiple Host headers", "Invalid Host header", "Invalid authority in request
  // target" or, for a target whose form its method cannot carry, "Invalid request target". The error is built only when asked for: a plain fault code keeps the common case
  // cheap to move.
  std::optional<ServerError> refusal() const {
    if (fault == FramingFault::None) return std::nullopt;
    return framing_error();
  }

 private:
  ServerError framing_error() const;
};

// Parses the head head[0, head_end + 4) (all of it when shorter), where head_end is the offset of
// the first CR LF CR LF. The request takes over `head`. Errors: HttpParseError "Invalid HTTP
// request: {fault}" (fault one of "invalid header name", "invalid header value", "invalid new line",
// "invalid token", "too many headers" (status 431), "invalid HTTP version"), HttpParseError
// "Partial HTTP request" when the blank line is missing, InvalidHttpVersion for a well-formed
// version other than 1.x, InvalidHttpMethod for a method outside the nine. A target in absolute
// form (http://host/p?q) gives the path and query of its URI; a fragment is dropped.
// Host: more than one Host line, or a value is_valid_host refuses, is a refusal. A target in
// absolute form has the last word on the host (RFC 9112 section 3.2.2): its authority, which must
// be a valid host, replaces the Host value the request carries, so the application sees the host
// a proxy routed on; an empty Host beside such a target is refused.
// Allocates only the header list and one block for the lower-cased names.
Result<ParsedHead> parse_request_head(Bytes head, std::size_t head_end, const PeerAddress& peer);

}  // namespace mervane
