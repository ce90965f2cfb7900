// The HTTP/1 exchange decisions, written once for both connection loops.
//
// Everything here is pure: it looks at bytes already buffered and at request/response records and
// says what to do next. It owns no socket, timer or thread; the sync loop (blocking sockets) and
// the async loop (asio) are thin drivers that read into their buffer, call these functions and
// write what they are told to write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/http/request.hpp"
#include "core/http/response.hpp"

namespace mervane {

// --- limits ------------------------------------------------------------------------------------

// More than this many bytes buffered without the end of a head is refused.
inline constexpr std::size_t kHeadLimit = 65536;
// Total chunk data of one chunked request body.
inline constexpr std::uint64_t kChunkedBodyLimit = 16 * 1024 * 1024;
// Each head read first makes sure of at least max(kMinHeadRead, buffer_size) free bytes.
inline constexpr std::size_t kMinHeadRead = 512;
// File and blocking-reader bodies are read and sent in blocks of at most this size.
inline constexpr std::size_t kBodyBlockSize = 8192;
// A single chunk-size or trailer line, and the whole trailer section, may not exceed this: the
// raw framing bytes stay buffered until the body ends, so they must be bounded.
inline constexpr std::size_t kMaxChunkLine = 65536;

inline std::size_t head_read_size(std::uint64_t buffer_size) noexcept {
  return buffer_size > kMinHeadRead ? static_cast<std::size_t>(buffer_size) : kMinHeadRead;
}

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

// True when the request asks for 100-continue and a body follows (Content-Length > 0 or chunked).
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

// Decodes a chunked body from the bytes buffered after the head. Feed it the whole buffer (from
// the first byte after the head) after every read; it never rescans what it has consumed.
// The raw framing stays in the buffer until the body ends; the data is copied into body().
class ChunkedDecoder {
 public:
  struct Progress {
    bool done = false;
    // Not done: the buffer must hold at least this many bytes before feeding again.
    std::size_t want = 0;
    // Done: the first `consumed` buffered bytes were the body's framing; drop them.
    std::size_t consumed = 0;
  };

  // Errors: those of parse_chunk_size, "Invalid chunk line" or "Invalid trailer field" for a trailer
  // line that is not UTF-8 or not a field line, HttpParseError "Chunk line too long"
  // (a line or the trailer section beyond kMaxChunkLine), PayloadTooLarge(kChunkedBodyLimit) when
  // the chunk data would exceed the limit (checked before the chunk's data is needed).
  Result<Progress> feed(std::string_view buffered);

  std::vector<char>& body() noexcept { return body_; }
  std::uint64_t total() const noexcept { return total_; }

 private:
  enum class State : std::uint8_t { SizeLine, Data, Trailers, Done };
  State state_ = State::SizeLine;
  std::size_t pos_ = 0;
  std::uint64_t chunk_ = 0;
  std::uint64_t total_ = 0;
  std::size_t trailer_bytes_ = 0;
  std::vector<char> body_;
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
// The size an access record reports: Full its size, File its len when given, else 0.
std::uint64_t access_size(const ResponseBody& body) noexcept;

// How one response is framed on HTTP/1.
struct ResponseFraming {
  bool chunked = false;        // body bytes go out in chunked coding
  bool unframed = false;       // length unknown on HTTP/1.0: raw bytes, closed after
  bool keep_alive = false;     // the connection may serve another request afterwards
  bool add_content_length = false;
  bool add_transfer_encoding = false;
  bool add_connection_close = false;
  bool length_mismatch = false;  // the response's own content-length disagrees with its body
  std::uint64_t length = 0;    // the known length (when add_content_length)
  char length_text[24] = {};
  std::uint8_t length_text_size = 0;

  // The framing headers to append after the response's own, in order: content-length or
  // transfer-encoding, then connection. The views point into this object.
  std::span<const HeaderPair> extra_headers(HeaderPair (&out)[2]) const noexcept;
};

// Decides the framing of `response` for `request` (its version and keep-alive wish), given the
// body's known length. A request whose framing was conflicting, and a response whose own
// content-length disagrees with its known body length, never keep the connection.
// `close_after` (an error response) closes the connection, announced with "connection: close".
ResponseFraming plan_response(const HttpResponse& response, const HttpRequest& request,
                              const BodyFraming& request_framing, std::optional<std::uint64_t> known_length,
                              bool close_after = false);

}  // namespace mervane
