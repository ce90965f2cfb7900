// The HTTP/1 exchange decisions, written once for both connection loops.
//
// Everything here is pure: it looks at bytes already buffered and at request/response records and
// says what to do next. It owns no socket, timer or thread; the sync loop (blocking sockets) and
// the async loop (asio) are thin drivers that read into their buffer, call these functions and
// write what they are told to write.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/http/request.hpp"
#include "core/http/response.hpp"

namespace mervane {

// --- limits ------------------------------------------------------------------------------------

// More than this many bytes buffered without the end of a head is refused.
inline constexpr std::size_t kHeadLimit = 65536;
// Each head read first makes sure of at least max(kMinHeadRead, buffer_size) free bytes.
inline constexpr std::size_t kMinHeadRead = 512;
// File and blocking-reader bodies are read and sent in blocks of at most this size.
inline constexpr std::size_t kBodyBlockSize = 8192;
// A single chunk-size or trailer line, and the whole trailer section, may not exceed this: a line
// is buffered whole before it is read, so it must be bounded.
inline constexpr std::size_t kMaxChunkLine = 65536;

inline std::size_t head_read_size(std::uint64_t buffer_size) noexcept {
  return buffer_size > kMinHeadRead ? static_cast<std::size_t>(buffer_size) : kMinHeadRead;
}

// --- time bounds of a request's arrival ------------------------------------------------------

// A request's head must arrive whole within `worker_timeout` seconds of its first byte, and a body
// read before the application is called, or one read of a body the application takes (on the
// async loop, which reads ahead of it, each piece of 64 KiB), within `worker_timeout` seconds of
// its start: each wait alone is bounded as well, but only a bound on the whole keeps a client that
// sends a byte now and then from holding a connection's slot (and, in the sync worker, a handler
// thread) for ever. `worker_timeout` is the bound of a request in progress; `keepalive_timeout`
// bounds only the idle wait for a request's first byte.
// The instant `seconds` after `start`; time_point::max() for 0 (no bound) or beyond the clock.
std::chrono::steady_clock::time_point arrival_deadline(std::chrono::steady_clock::time_point start,
                                                       std::uint64_t seconds) noexcept;

// --- HTTP/2 preface ----------------------------------------------------------------------------

inline constexpr std::string_view kH2Preface{"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24};

// True when at least 24 bytes are buffered and they are the HTTP/2 client connection preface.
bool starts_with_h2_preface(std::string_view buffered) noexcept;

// --- request head ------------------------------------------------------------------------------

// Offset of the first CR LF CR LF in `buffered` at or after `from`, or nothing.
std::optional<std::size_t> find_head_end(std::string_view buffered, std::size_t from = 0) noexcept;

// One step of head reading over the whole buffer. `searched` carries, between calls on a growing
// buffer, how far the search already went (start it at 0 for each request). Returns the offset of
// the CR LF CR LF when the head is complete, nothing when another read is needed, or the error that
// ends the connection: RuntimeError "HTTP/2 preface received on HTTP/1.x handler"; HttpParseError
// "Invalid HTTP request: invalid new line" for an LF without its CR before the head's end; when
// more than kHeadLimit bytes are buffered without a head end, HttpParseError "Request target too
// long" (414) if no line has ended, else "Request headers too large" (431).
Result<std::optional<std::size_t>> locate_head(std::string_view buffered, std::size_t& searched);

// --- refused requests --------------------------------------------------------------------------

// True when an error met while reading a request is the client's fault and gets an answer (its
// error response, with connection: close) before the connection ends: a malformed head or body,
// framing we cannot trust, a method or version we do not serve, a body beyond our limits. Nothing
// after such a request is read: its bytes cannot be trusted to start a request. A client that went
// away, a time-out, an I/O failure or an HTTP/2 preface get no answer: no one would read it.
bool is_answered_refusal(const ServerError& error) noexcept;

// --- 100-continue ------------------------------------------------------------------------------

// True when the request asks for 100-continue, a body follows (Content-Length > 0 or chunked) and
// the client speaks HTTP/1.1: an HTTP/1.0 client does not know 1xx responses (RFC 9110 section
// 10.1.1) and would take the interim one for its answer.
bool wants_continue(const HttpRequest& request, const BodyFraming& framing) noexcept;
// "HTTP/1.0 100 Continue\r\n\r\n" for HTTP/1.0, else "HTTP/1.1 100 Continue\r\n\r\n".
std::string_view continue_line(HttpVersion version) noexcept;

// --- chunked request bodies --------------------------------------------------------------------

// Reads a chunk-size line (without its CR LF): HttpParseError "Invalid chunk line" when it is not
// UTF-8; it must start with one or more hex digits fitting in 64 bits (no sign, no "0x", no
// blanks), else HttpParseError "Invalid chunk size"; chunk extensions may follow (";name" or
// ";name=value", the value a token or a quoted string) and are ignored, anything else after the
// size is "Invalid chunk size" or "Invalid chunk extension".
Result<std::uint64_t> parse_chunk_size(std::string_view line);

// Reads an HTTP/1 request body as it arrives, from the front of the connection's buffer, without
// holding it: each step names the framing bytes to drop and the body bytes that follow them, so a
// body of any size passes through a bounded buffer. Content-Length and chunked bodies alike (chunk
// sizes by parse_chunk_size; trailer fields are read, checked and dropped). Pure: no I/O.
class BodyDecoder {
 public:
  struct Step {
    std::size_t skip = 0;   // framing bytes at the front of the buffer
    std::string_view data;  // body bytes right after them, at most the `max` asked for
    bool done = false;      // the body ended with this step
  };

  BodyDecoder() = default;  // a request without a body: done at once
  explicit BodyDecoder(const BodyFraming& framing);

  // One step over the bytes buffered from where the last step left off: body bytes when some are
  // there (one stretch of at most `max`, `max` > 0), or the end, or nothing when more bytes must
  // arrive first. The caller drops skip + data.size() bytes from the front of its buffer before
  // the next step. Errors: those of parse_chunk_size, HttpParseError "Missing CRLF after chunk
  // data", "Invalid chunk line" or "Invalid trailer field" for a trailer line that is not UTF-8 or
  // not a field line, "Chunk line too long" (a line or the trailer section beyond kMaxChunkLine).
  Result<Step> step(std::string_view buffered, std::size_t max);

  bool done() const noexcept { return state_ == State::Done; }
  // Body bytes handed out so far.
  std::uint64_t received() const noexcept { return received_; }

 private:
  enum class State : std::uint8_t { Length, SizeLine, Data, DataEnd, Trailers, Done };
  State state_ = State::Done;
  std::uint64_t left_ = 0;  // of the body (Length) or of the chunk (Data)
  std::uint64_t received_ = 0;
  std::size_t trailer_bytes_ = 0;
};

// --- response framing --------------------------------------------------------------------------

// The size line of one chunk: the count in upper-case hex without leading zeros, then CR LF.
// Returns the length written into `out`.
std::size_t format_chunk_size_line(std::uint64_t size, char (&out)[20]) noexcept;
inline constexpr std::string_view kLastChunk{"0\r\n\r\n", 5};
// A chunk's closing CR LF followed by the last chunk.
inline constexpr std::string_view kChunkEndAndLast{"\r\n0\r\n\r\n", 7};

// The body length known before sending: Empty 0, Full its size, File its len or (without len) the
// file's size minus the offset floored at 0 (nothing when the size cannot be read); Stream and
// AsyncStream nothing.
std::optional<std::uint64_t> known_body_length(const ResponseBody& body);

// The content-length fields an application gave, taken value by value: one number, given once as
// digits alone or repeated (a list of the same number, several fields), or invalid (numbers that
// differ, or a value that is not a number). No client can read a repeated one reliably: it goes out
// as one value.
struct DeclaredLength {
  std::optional<std::uint64_t> value;  // nothing when none was given, or when invalid
  bool invalid = false;
  bool plain = true;  // given once, as digits alone: it can go out as it is
  void take(std::string_view field) noexcept;
};
DeclaredLength read_declared_length(const HeaderMap& headers) noexcept;

// How one response is framed on HTTP/1.
struct ResponseFraming {
  bool send_body = true;       // body bytes follow the head (not for HEAD, 1xx, 204 and 304)
  bool chunked = false;        // body bytes go out in chunked coding
  bool unframed = false;       // raw bytes ended by the close: length unknown on HTTP/1.0, or a tunnel
  bool keep_alive = false;     // the connection may serve another request afterwards
  bool add_date = false;
  bool add_content_length = false;
  bool add_transfer_encoding = false;
  bool add_connection_close = false;
  bool add_connection_keep_alive = false;  // an HTTP/1.0 connection kept open says so
  // The application's content-length frames the body: `length` is what it declared, and the
  // body is sent up to there and no further.
  bool length_from_app = false;
  // Its content-length was repeated: it goes out as the one value `length_text`.
  bool rewrite_content_length = false;
  // Its content-length is no number, or numbers that differ: the response cannot go out, and the
  // application's error is answered 500 in its place (nothing else here is decided).
  bool invalid_content_length = false;
  // Its transfer codings hold no chunked, end in it more than once (two fields, or "chunked,
  // chunked") or name identity: they go out as one field, the other codings in their order and
  // then chunked once, and the body is chunked once.
  bool rewrite_codings = false;
  // Its transfer codings name one other than chunked, which an HTTP/1.0 client cannot be told of:
  // the response cannot go out, and the application's error is answered 500 in its place (nothing
  // else here is decided).
  bool uncarried_coding = false;
  // The application's framing fields that must not be sent: a content-length beside a
  // transfer-encoding; a transfer-encoding of chunked alone to an HTTP/1.0 client; one of identity
  // alone; every framing field of a response that has no content (1xx, 204, a 2xx to CONNECT).
  bool drop_content_length = false;
  bool drop_transfer_encoding = false;
  // The body's known length differs from the length the application declared: only the declared
  // bytes (or the fewer the body has) are sent, and the connection ends after them.
  bool length_mismatch = false;
  std::uint64_t length = 0;    // the length that frames the body (add_content_length or length_from_app)
  char length_text[24] = {};
  std::uint8_t length_text_size = 0;

  // The most body bytes that may follow the head, when a length frames them; nothing otherwise.
  std::optional<std::uint64_t> body_limit() const noexcept {
    if (!send_body || chunked || unframed || !(add_content_length || length_from_app)) return std::nullopt;
    return length;
  }

  // The headers to append after the response's own, in order: date, then content-length or
  // transfer-encoding, then connection. The views point into this object, and the date's into the
  // calling thread's date text (http_date_now): write the head before this thread formats another.
  std::span<const HeaderPair> extra_headers(HeaderPair (&out)[3]) const noexcept;
};

// The content-length an application gave its response: every value of the field (several lines
// included) must read as the same number (parse_content_length). Nothing when there is none or
// when they do not.
std::optional<std::uint64_t> declared_content_length(const HeaderMap& headers) noexcept;

// The ERROR line of a response whose content-length is invalid (DeclaredLength::invalid): the
// values as given, why no client could read them, and the request (when there is one) it answered.
std::string invalid_length_text(const HeaderMap& headers, const HttpRequest* request);
// What is answered in place of such a response: the 500 of an application failure (its text is
// the log's, not the client's).
HttpResponse invalid_length_response(const HttpRequest* request);
// Rewrites the transfer codings of `headers` as one field: the codings other than chunked and
// identity, in their order, then chunked once (ResponseFraming::rewrite_codings; the body is then chunked once).
void end_codings_in_one_chunked(HeaderMap& headers);

// Whether the transfer codings of `headers` name one other than chunked (identity, the absence of
// a coding, is none). Neither an HTTP/1.0
// client nor HTTP/2 has transfer codings (RFC 9112 section 6.1, RFC 9113 section 8.2.2): such a
// response cannot tell its client how its bytes are coded, so it cannot go out.
bool names_coding_beyond_chunked(const HeaderMap& headers) noexcept;
// The ERROR line of such a response: its codings as given, the `protocol` that cannot carry them
// ("HTTP/1.0", "HTTP/2") and the request (when there is one) it answered.
std::string uncarried_coding_text(const HeaderMap& headers, const HttpRequest* request, std::string_view protocol);
// What is answered in its place: the 500 of an application failure.
HttpResponse uncarried_coding_response(const HttpRequest* request);

// Decides the framing of `response` for `request` (its method, version and keep-alive wish),
// given the body's known length:
// - HEAD, 1xx, 204 and 304 send no body; 1xx and 204 carry no content-length or transfer-encoding
//   (RFC 9110 section 8.6, RFC 9112 section 6.1), and HEAD and 304 get no content-length that the
//   application did not give them (its own, the length a GET would have, is kept).
// - A 2xx to CONNECT carries neither either (RFC 9110 section 9.3.6); its body, if any, goes out
//   raw. Every response to CONNECT is the connection's last: this server opens no tunnel, and the
//   bytes after the request are the client's, not a next request.
// - A transfer-encoding of the application frames the body, its content-length dropped: on HTTP/1.1
//   in chunked coding, appended to codings that lack it and given once to codings that repeat it
//   at their end, or raw until the close when chunked comes before another coding. HTTP/1.0 knows
//   no transfer coding (RFC 9112 section 6.1): chunked alone is dropped, and the body goes out with
//   its known length, or raw until the close; any other coding is the application's error
//   (uncarried_coding). Identity names no coding: its elements are left out of the list, and a
//   transfer-encoding of identity alone is dropped, the response framed as if it were absent.
// - A valid content-length of the application frames the body whatever its kind, streamed ones
//   included; an invalid one is the application's error (invalid_content_length). Otherwise a
//   known length is added; an unknown one is sent chunked on HTTP/1.1 and raw until the close on
//   HTTP/1.0.
// A request whose framing was conflicting, and a response whose declared length disagrees with
// its known body length, never keep the connection. `close_after` (an error response) closes the
// connection, announced with "connection: close"; an HTTP/1.0 connection that stays open says
// "connection: keep-alive" (an HTTP/1.0 client takes the close as the default). Every response
// gets a date unless it has one.
ResponseFraming plan_response(const HttpResponse& response, const HttpRequest& request,
                              const BodyFraming& request_framing, std::optional<std::uint64_t> known_length,
                              bool close_after = false);

// A response body that did not match the content-length that framed it: `actual` bytes against
// `declared` (for a body found longer while it streamed, `actual` is only known to be more).
struct LengthFault {
  std::uint64_t declared = 0;
  std::uint64_t actual = 0;
  bool longer = false;
};

// Keeps a body that streams within the length that frames it: what goes beyond is cut, and a body
// that ends before it is noted. Unlimited when no length frames the body. Used by one writer.
class LengthGuard {
 public:
  LengthGuard() = default;
  explicit LengthGuard(std::optional<std::uint64_t> limit) noexcept : limit_(limit) {}

  // The part of `piece` that may still be sent: all of it while the length allows.
  std::string_view admit(std::string_view piece) noexcept;
  // The body went beyond its length: nothing more of it is wanted.
  bool exhausted() const noexcept { return longer_; }
  // Once the body is over: what was wrong with it against its length, or nothing.
  std::optional<LengthFault> fault() const noexcept;

 private:
  std::optional<std::uint64_t> limit_;
  std::uint64_t sent_ = 0;
  bool longer_ = false;
};

// What became of a response cut for its length: on HTTP/1 its connection is closed, on HTTP/2
// only its stream is reset.
enum class CutResponse : std::uint8_t { ConnectionClosed, StreamReset };

// The ERROR line of a length fault, naming the request it answered (when there is one) and what
// became of the response.
std::string length_fault_text(const LengthFault& fault, const HttpRequest* request,
                              CutResponse cut = CutResponse::ConnectionClosed);

}  // namespace mervane
