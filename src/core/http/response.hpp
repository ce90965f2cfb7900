// HttpResponse: what is to be sent for one request, built by an application adapter or by
// error_response, and written by the HTTP/1 loops or the HTTP/2 streams.
//
// A response is owned by one thread at a time. The bytes of a Full body are shared and immutable,
// so a response built on one thread can be written from another.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/http/request.hpp"

namespace mervane {

// A blocking source of body bytes (the `Stream` body). read() fills at most out.size() bytes and
// returns the count; 0 means end of input. Used from one thread at a time; may block. Writers
// pull the body piece by piece as the client takes it, so a producer behind a reader runs only as
// fast as the connection drains.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<std::size_t> read(std::span<char> out) = 0;
  // The next piece of the body, empty at its end: a view valid until the next call or the
  // reader's end. A reader that holds its bytes already hands them out without a copy; this one
  // reads into `scratch`.
  virtual Result<std::string_view> next_piece(std::span<char> scratch) {
    auto n = read(scratch);
    if (!n) return fail(std::move(n.error()));
    return std::string_view(scratch.data(), *n);
  }
};

// An asynchronous source of body chunks (the `AsyncStream` body). next() completes with the next
// chunk, with nothing at the end of the stream, or with the error that ends it. Empty chunks may be
// yielded; writers skip them. Polled by one task at a time; must not block the runtime thread.
class AsyncBodyStream {
 public:
  virtual ~AsyncBodyStream() = default;
  virtual asio::awaitable<Result<std::optional<Bytes>>> next() = 0;
  // Chunks still to come when the producer knows it exactly, else nothing. Advisory only.
  virtual std::optional<std::size_t> remaining() const { return std::nullopt; }
};

// A response body that is all there (a WSGI list's items) up to this size is gathered whole
// before its head goes out, so that it leaves in one write; a longer one, or one still being
// produced, is streamed as it comes, so memory per request stays bounded whatever the application
// sends and no part of it waits for the next.
inline constexpr std::size_t kBufferedResponseBytes = 256 * 1024;

struct EmptyBody {};
struct FullBody {
  Bytes bytes;
};
struct StreamBody {
  std::unique_ptr<BodyReader> reader;
};
struct AsyncStreamBody {
  std::unique_ptr<AsyncBodyStream> stream;
};
struct FileBody {
  std::string path;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> len;  // to the end of the file when absent
};

using ResponseBody = std::variant<EmptyBody, FullBody, StreamBody, AsyncStreamBody, FileBody>;

// A header name/value pair as views (the framing headers a loop adds, and header map entries).
struct HeaderPair {
  std::string_view name;
  std::string_view value;
};

// Response headers: lower-cased names; a name may hold several values; names keep the order of
// their first insertion and each name's values follow one another.
class HeaderMap {
 public:
  struct Entry {
    std::string name;  // lower-case
    std::string value;
  };

  // Replaces every value of `name` (already lower-case) with `value`; keeps the name's position.
  void set(std::string_view name, std::string_view value);
  // Adds one more value of `name` (already lower-case), after the name's existing values.
  void add(std::string_view name, std::string_view value);
  // First value of the name, compared ignoring ASCII case.
  std::optional<std::string_view> get(std::string_view name) const noexcept;
  bool contains(std::string_view name) const noexcept { return get(name).has_value(); }
  void remove(std::string_view name);

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  void reserve(std::size_t n) { entries_.reserve(n); }
  // Takes `entries` as the whole map: the map is empty, and they are lower-cased, valid, and each
  // name's values follow one another (HttpResponse::append_headers sees to it).
  void adopt(std::vector<Entry>&& entries) noexcept { entries_ = std::move(entries); }
  // Entries in map order (names in first-insertion order, each name's values together).
  const std::vector<Entry>& entries() const noexcept { return entries_; }

 private:
  std::vector<Entry> entries_;
};

struct HttpResponse {
  HeaderMap headers;
  ResponseBody body = EmptyBody{};
  std::uint16_t status = 200;
  HttpVersion version = HttpVersion::Http11;

  HttpResponse() = default;
  explicit HttpResponse(std::uint16_t code) : status(code) {}

  // Replaces every value of the header with this one. The name must be a non-empty token (RFC
  // 9110 section 5.6.2; stored lower-cased) and the value free of the bytes 0-8, 10-31 and 127
  // (tab and 128-255 are allowed); otherwise nothing changes and nothing is reported.
  HttpResponse& set_header(std::string_view name, std::string_view value);
  // Adds a further value of the header (repeated names such as set-cookie are all kept).
  // A name or value holding CR, LF or NUL is refused with RuntimeError "Invalid response header":
  // an application must not be able to inject a header line or split the response, so the caller
  // answers 500 instead. A pair that is otherwise invalid (a name that is not a token, another
  // control byte in the value) is skipped without error.
  [[nodiscard]] Result<void> append_header(std::string_view name, std::string_view value);
  // append_header for each pair in order, taking the pairs' strings: a short list of pairs given
  // to an empty map becomes the map itself, without a copy.
  [[nodiscard]] Result<void> append_headers(std::vector<HeaderMap::Entry>&& pairs);
  // Sets a Full body (Empty for no bytes) and the content-length header to the byte count.
  HttpResponse& set_text_body(Bytes body);
  HttpResponse& set_text_body(std::string_view body) { return set_text_body(Bytes::copy_of(body)); }
};

// The reason phrase of a status code ("Unknown" for codes without one).
std::string_view reason_phrase(std::uint16_t status) noexcept;

// Appends an HTTP/1 response head to `out`: the status line with the request's version, every
// header of the response in map order, then the extra pairs in the order given, then CR LF.
void write_response_head(const HttpResponse& response, HttpVersion request_version,
                         std::span<const HeaderPair> extra, std::string& out);
std::string write_response_head(const HttpResponse& response, HttpVersion request_version,
                                std::span<const HeaderPair> extra = {});

}  // namespace mervane
