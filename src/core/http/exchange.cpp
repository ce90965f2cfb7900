#include "core/http/exchange.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/http/http_date.hpp"
#include "core/http/request_checks.hpp"
#include "core/text.hpp"

namespace mervane {

std::chrono::steady_clock::time_point arrival_deadline(std::chrono::steady_clock::time_point start,
                                                       std::uint64_t seconds) noexcept {
  using Clock = std::chrono::steady_clock;
  // A century is "no bound" as well, and keeps the sum clear of the clock's range.
  constexpr std::uint64_t kNever = 100ull * 365 * 24 * 3600;
  if (seconds == 0 || seconds > kNever) return Clock::time_point::max();
  return start + std::chrono::seconds(seconds);
}

bool starts_with_h2_preface(std::string_view buffered) noexcept {
  return buffered.size() >= kH2Preface.size() && buffered.substr(0, kH2Preface.size()) == kH2Preface;
}

namespace {

// The scan behind find_head_end. With kStopAtBareLf it also stops at the first LF (at offset 3 or
// later) that no CR precedes, setting `bare_lf` and returning that LF's offset.
template <bool kStopAtBareLf>
std::optional<std::size_t> scan_head(std::string_view buffered, std::size_t from, bool& bare_lf) noexcept {
  if (buffered.size() < 4 || from > buffered.size() - 4) return std::nullopt;
  const char* base = buffered.data();
  const std::size_t n = buffered.size();
  // Look for each LF that could close the sequence (at offset 3 or later) and check the three
  // bytes before it; a head has a dozen LFs, so this touches little besides the scan itself.
  std::size_t i = from + 3;
  // 1: the head ends at this LF; -1: a bare LF; 0: neither.
  auto at_lf = [base](std::size_t lf) -> int {
    if (base[lf - 1] != '\r') return kStopAtBareLf ? -1 : 0;
    return base[lf - 2] == '\n' && base[lf - 3] == '\r' ? 1 : 0;
  };
  auto stop = [&](std::size_t lf, int what) -> std::size_t {
    if (what < 0) {
      bare_lf = true;
      return lf;
    }
    return lf - 3;
  };
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  while (i + 16 <= n) {
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i)), lf)));
    while (mask != 0) {
      std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (int what = at_lf(at)) return stop(at, what);
      mask &= mask - 1;
    }
    i += 16;
  }
#endif
  for (; i < n; ++i)
    if (base[i] == '\n')
      if (int what = at_lf(i)) return stop(i, what);
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> find_head_end(std::string_view buffered, std::size_t from) noexcept {
  bool unused = false;
  return scan_head<false>(buffered, from, unused);
}

Result<std::optional<std::size_t>> locate_head(std::string_view buffered, std::size_t& searched) {
  if (starts_with_h2_preface(buffered))
    return fail(ServerError::runtime_error("HTTP/2 preface received on HTTP/1.x handler"));
  // A line ended by a bare LF is refused at once (RFC 9112 section 2.2 lets us): a client that
  // uses them never sends the CR LF CR LF we wait for, and would otherwise wait for a time-out.
  // The scan checks LFs from three bytes after `searched`; the first three are checked here.
  auto bare_lf = [] { return ServerError::http_parse_error("Invalid HTTP request: invalid new line"); };
  for (std::size_t i = searched; i < buffered.size() && i < searched + 3; ++i)
    if (buffered[i] == '\n' && (i == 0 || buffered[i - 1] != '\r')) return fail(bare_lf());
  bool bare = false;
  if (auto end = scan_head<true>(buffered, searched, bare)) {
    if (bare) return fail(bare_lf());
    return end;
  }
  // The next search may start three bytes back: a CR LF CR LF can straddle the old end.
  searched = buffered.size() >= 3 ? buffered.size() - 3 : 0;
  if (buffered.size() > kHeadLimit) {
    // Not even the request line ended within the limit: its target is what is too long.
    if (buffered.find('\n') == std::string_view::npos)
      return fail(ServerError::http_parse_error("Request target too long", 414));
    return fail(ServerError::http_parse_error("Request headers too large", 431));
  }
  return std::optional<std::size_t>();
}

bool is_answered_refusal(const ServerError& error) noexcept {
  using K = ServerError::Kind;
  switch (error.kind()) {
    case K::HttpParseError:
    case K::InvalidHttpMethod:
    case K::InvalidHttpVersion:
    case K::MissingHeader:
    case K::InvalidHeaderValue:
    case K::PayloadTooLarge: return true;
    default: return false;
  }
}

bool wants_continue(const HttpRequest& request, const BodyFraming& framing) noexcept {
  return framing.kind != BodyKind::None && request.version == HttpVersion::Http11 && request.expects_continue();
}

std::string_view continue_line(HttpVersion version) noexcept {
  return version == HttpVersion::Http10 ? std::string_view("HTTP/1.0 100 Continue\r\n\r\n")
                                        : std::string_view("HTTP/1.1 100 Continue\r\n\r\n");
}

namespace {

inline bool blank(char c) noexcept { return c == ' ' || c == '\t'; }

inline bool tchar(char c) noexcept { return is_token_char(static_cast<unsigned char>(c)); }

// Field-value and quoted-string text: tab, space, visible ASCII and obs-text; never CR, LF or
// another control byte, which a peer could read as the end of the line.
inline bool text_char(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7f);
}

std::size_t skip_token(std::string_view s, std::size_t i) noexcept {
  while (i < s.size() && tchar(s[i])) ++i;
  return i;
}

// A quoted-string starting at s[i] (a '"'): the index after its closing quote, or npos.
std::size_t skip_quoted(std::string_view s, std::size_t i) noexcept {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '"') return i + 1;
    if (s[i] == '\\' && ++i == s.size()) break;
    if (!text_char(s[i])) break;
  }
  return std::string_view::npos;
}

// chunk-ext = *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ), RFC 9112 section
// 7.1.1. The extensions are read only to be sure of where the line ends, then ignored.
bool valid_chunk_extensions(std::string_view s) noexcept {
  std::size_t i = 0;
  auto skip_blanks = [&] {
    while (i < s.size() && blank(s[i])) ++i;
  };
  while (i < s.size()) {
    skip_blanks();
    if (i == s.size() || s[i] != ';') return false;
    ++i;
    skip_blanks();
    const std::size_t name_end = skip_token(s, i);
    if (name_end == i) return false;
    i = name_end;
    std::size_t eq = i;
    while (eq < s.size() && blank(s[eq])) ++eq;
    if (eq == s.size() || s[eq] != '=') continue;  // no value: only ";" may follow the blanks
    i = eq + 1;
    skip_blanks();
    const std::size_t value_end = i < s.size() && s[i] == '"' ? skip_quoted(s, i) : skip_token(s, i);
    if (value_end == std::string_view::npos || value_end == i) return false;
    i = value_end;
  }
  return true;
}

// A trailer field line: name ":" value (RFC 9112 section 7.1.2, read as field lines are).
bool valid_trailer_line(std::string_view line) noexcept {
  const std::size_t name_end = skip_token(line, 0);
  if (name_end == 0 || name_end == line.size() || line[name_end] != ':') return false;
  for (char c : line.substr(name_end + 1))
    if (!text_char(c)) return false;
  return true;
}

}  // namespace

Result<std::uint64_t> parse_chunk_size(std::string_view line) {
  if (!is_valid_utf8(line)) return fail(ServerError::http_parse_error("Invalid chunk line"));
  // chunk-size = 1*HEXDIG: no sign, no "0x", no blanks before it.
  std::uint64_t value = 0;
  std::size_t i = 0;
  for (; i < line.size(); ++i) {
    const int digit = hex_digit_value(line[i]);
    if (digit < 0) break;
    if (value > (UINT64_MAX >> 4)) return fail(ServerError::http_parse_error("Invalid chunk size"));
    value = (value << 4) | static_cast<unsigned>(digit);
  }
  if (i == 0) return fail(ServerError::http_parse_error("Invalid chunk size"));
  if (i == line.size()) return value;
  // Only extensions may follow the size: blanks alone, or any other byte, are not a size.
  const std::string_view rest = line.substr(i);
  if (rest.find(';') == std::string_view::npos) return fail(ServerError::http_parse_error("Invalid chunk size"));
  if (!valid_chunk_extensions(rest)) return fail(ServerError::http_parse_error("Invalid chunk extension"));
  return value;
}

BodyDecoder::BodyDecoder(const BodyFraming& framing) {
  if (framing.kind == BodyKind::ContentLength && framing.length > 0) {
    state_ = State::Length;
    left_ = framing.length;
  } else if (framing.kind == BodyKind::Chunked) {
    state_ = State::SizeLine;
  }
}

Result<BodyDecoder::Step> BodyDecoder::step(std::string_view buffered, std::size_t max) {
  auto too_long = [] { return ServerError::http_parse_error("Chunk line too long"); };
  std::size_t pos = 0;
  // Body bytes from `pos`: at most what is left of the body or chunk, what is buffered and `max`.
  auto data = [&](State after) -> Step {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({left_, buffered.size() - pos, max}));
    if (n == 0) return Step{pos};
    left_ -= n;
    received_ += n;
    if (left_ == 0) state_ = after;
    return Step{pos, buffered.substr(pos, n), state_ == State::Done};
  };
  for (;;) {
    switch (state_) {
      case State::Done:
        return Step{pos, {}, true};
      case State::Length:
        return data(State::Done);
      case State::Data:
        return data(State::DataEnd);
      case State::DataEnd:
        // The chunk's closing CR LF is checked: taking any two bytes in its place would let a
        // peer that frames differently smuggle bytes past us (RFC 9112 7.1).
        if (buffered.size() - pos < 2) return Step{pos};
        if (buffered[pos] != '\r' || buffered[pos + 1] != '\n')
          return fail(ServerError::http_parse_error("Missing CRLF after chunk data"));
        pos += 2;
        state_ = State::SizeLine;
        break;
      case State::SizeLine:
      case State::Trailers: {
        const std::size_t crlf = buffered.find("\r\n", pos);
        if (crlf == std::string_view::npos) {
          const std::size_t pending = buffered.size() - pos;
          if (pending > kMaxChunkLine || (state_ == State::Trailers && trailer_bytes_ + pending > kMaxChunkLine))
            return fail(too_long());
          return Step{pos};
        }
        std::string_view line = buffered.substr(pos, crlf - pos);
        if (line.size() > kMaxChunkLine) return fail(too_long());
        pos = crlf + 2;
        if (state_ == State::Trailers) {
          // Trailer fields are read and dropped; an empty line ends the body. Each must still be a
          // field line: a stray CR or LF in one would end the body early for some peer.
          if (!is_valid_utf8(line)) return fail(ServerError::http_parse_error("Invalid chunk line"));
          if (line.empty()) {
            state_ = State::Done;
            break;
          }
          if (!valid_trailer_line(line)) return fail(ServerError::http_parse_error("Invalid trailer field"));
          trailer_bytes_ += line.size() + 2;
          if (trailer_bytes_ > kMaxChunkLine) return fail(too_long());
          break;
        }
        auto size = parse_chunk_size(line);
        if (!size) return fail(std::move(size.error()));
        if (*size == 0) {
          state_ = State::Trailers;
        } else {
          left_ = *size;
          state_ = State::Data;
        }
        break;
      }
    }
  }
}

std::size_t format_chunk_size_line(std::uint64_t size, char (&out)[20]) noexcept {
  static constexpr char kHex[] = "0123456789ABCDEF";
  char tmp[16];
  std::size_t n = 0;
  do {
    tmp[n++] = kHex[size & 0xf];
    size >>= 4;
  } while (size != 0);
  for (std::size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  out[n] = '\r';
  out[n + 1] = '\n';
  return n + 2;
}

std::optional<std::uint64_t> known_body_length(const ResponseBody& body) {
  switch (body.index()) {
    case 0: return 0;
    case 1: return std::get<FullBody>(body).bytes.size();
    case 4: {
      const auto& file = std::get<FileBody>(body);
      if (file.len) return *file.len;
      std::error_code ec;
      auto size = std::filesystem::file_size(file.path, ec);
      if (ec) return std::nullopt;
      return size > file.offset ? size - file.offset : 0;
    }
    default: return std::nullopt;
  }
}

std::span<const HeaderPair> ResponseFraming::extra_headers(HeaderPair (&out)[3]) const noexcept {
  std::size_t n = 0;
  if (add_date) out[n++] = {"date", http_date_now()};
  if (add_content_length) out[n++] = {"content-length", std::string_view(length_text, length_text_size)};
  else if (add_transfer_encoding) out[n++] = {"transfer-encoding", "chunked"};
  if (add_connection_close) out[n++] = {"connection", "close"};
  else if (add_connection_keep_alive) out[n++] = {"connection", "keep-alive"};
  return {out, n};
}

void DeclaredLength::take(std::string_view field) noexcept {
  auto n = parse_content_length(field);
  if (!n || (value && *value != *n)) {
    invalid = true;
    value.reset();
    return;
  }
  if (invalid) return;
  // A second field, or a list in one, is the same number repeated: valid, but not to be sent so.
  plain = !value && field.find_first_not_of("0123456789") == std::string_view::npos;
  value = n;
}

DeclaredLength read_declared_length(const HeaderMap& headers) noexcept {
  DeclaredLength declared;
  for (const auto& e : headers.entries())
    if (e.name == "content-length") declared.take(e.value);
  return declared;
}

std::optional<std::uint64_t> declared_content_length(const HeaderMap& headers) noexcept {
  return read_declared_length(headers).value;
}

namespace {

std::string_view trim_blanks(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The request named in an ERROR line about its response: " to GET /path" (the path as valid
// UTF-8), or nothing without a request.
void append_request_name(std::string& text, const HttpRequest* request) {
  if (!request) return;
  text += " to ";
  text += method_name(request->method);
  text += ' ';
  text += utf8_lossy(request->path);
}

}  // namespace

std::string invalid_length_text(const HeaderMap& headers, const HttpRequest* request) {
  // The values as given, each bounded: the line says what was wrong, not all of it.
  constexpr std::size_t kShown = 64;
  std::string values;
  bool numbers = true;
  for (const auto& e : headers.entries()) {
    if (e.name != "content-length") continue;
    if (!values.empty()) values += ", ";
    values += utf8_lossy(e.value.substr(0, kShown));
    if (e.value.size() > kShown) values += "...";
    // Each element of each field a number (their lists may differ), or not.
    for (std::string_view rest = e.value;;) {
      const std::size_t comma = rest.find(',');
      numbers = numbers && parse_content_length(rest.substr(0, comma)).has_value();
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  std::string text = "Response";
  append_request_name(text, request);
  text += ": invalid Content-Length \"" + values + "\" (";
  text += numbers ? "its values differ" : "not a number";
  text += "); answered 500 in its place";
  return text;
}

HttpResponse invalid_length_response(const HttpRequest* request) {
  ServerError error = ServerError::runtime_error("Invalid Content-Length in the response");
  error.set_application_failure();
  return error_response(error, request);
}

void end_codings_in_one_chunked(HeaderMap& headers) {
  std::string codings;
  for (const auto& e : headers.entries()) {
    if (e.name != "transfer-encoding") continue;
    for (std::string_view rest = e.value;;) {
      const std::size_t comma = rest.find(',');
      const std::string_view item = trim_blanks(rest.substr(0, comma));
      if (!item.empty() && !ascii_iequals(item, "chunked") && !ascii_iequals(item, "identity")) {
        codings += item;
        codings += ", ";
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  codings += "chunked";
  headers.set("transfer-encoding", codings);
}

bool names_coding_beyond_chunked(const HeaderMap& headers) noexcept {
  TransferCodings codings;
  for (const auto& e : headers.entries())
    if (e.name == "transfer-encoding") add_codings(e.value, codings, true);
  return !codings.other.empty();
}

std::string uncarried_coding_text(const HeaderMap& headers, const HttpRequest* request, std::string_view protocol) {
  constexpr std::size_t kShown = 64;
  std::string values;
  for (const auto& e : headers.entries()) {
    if (e.name != "transfer-encoding") continue;
    if (!values.empty()) values += ", ";
    values += utf8_lossy(e.value.substr(0, kShown));
    if (e.value.size() > kShown) values += "...";
  }
  std::string text = "Response";
  append_request_name(text, request);
  text += ": Transfer-Encoding \"" + values + "\" cannot be sent over ";
  text += protocol;
  text += " (it has no transfer codings); answered 500 in its place";
  return text;
}

HttpResponse uncarried_coding_response(const HttpRequest* request) {
  ServerError error = ServerError::runtime_error("Transfer-Encoding the protocol cannot carry");
  error.set_application_failure();
  return error_response(error, request);
}

ResponseFraming plan_response(const HttpResponse& response, const HttpRequest& request,
                              const BodyFraming& request_framing, std::optional<std::uint64_t> known_length,
                              bool close_after) {
  ResponseFraming f;
  const std::uint16_t status = response.status;
  const bool informational = status < 200;
  const bool tunnel = request.method == HttpMethod::CONNECT && status >= 200 && status < 300;
  const bool no_framing = informational || status == 204 || tunnel;
  const bool http11 = request.version == HttpVersion::Http11;
  f.send_body = request.method != HttpMethod::HEAD && !informational && status != 204 && status != 304;
  // One pass over the application's own fields (their names are stored lower-case).
  bool has_length = false, has_te = false, has_date = false;
  DeclaredLength declared;
  TransferCodings codings;
  std::optional<std::string_view> own_connection;
  for (const auto& e : response.headers.entries()) {
    switch (e.name.size()) {
      case 14:
        if (e.name == "content-length") {
          has_length = true;
          declared.take(e.value);
        }
        break;
      case 17:
        if (e.name == "transfer-encoding") {
          has_te = true;
          add_codings(e.value, codings, true);
        }
        break;
      case 10:
        if (!own_connection && e.name == "connection") own_connection = e.value;
        break;
      case 4: has_date = has_date || e.name == "date"; break;
      default: break;
    }
  }
  auto write_length = [&f](std::uint64_t length) {
    f.length = length;
    auto [end, ec] = std::to_chars(f.length_text, f.length_text + sizeof f.length_text, length);
    f.length_text_size = static_cast<std::uint8_t>(end - f.length_text);
  };
  auto add_length = [&](std::uint64_t length) {
    f.add_content_length = true;
    write_length(length);
  };
  // Identity names the absence of a coding: a transfer-encoding of nothing else frames nothing,
  // and is not sent.
  const bool coded = has_te && (codings.any || codings.identity == 0);
  if (no_framing) {
    f.drop_content_length = has_length;
    f.drop_transfer_encoding = has_te;
    // What a tunnel's answer carries is the tunnel's, ended by the close.
    f.unframed = tunnel && f.send_body;
  } else if (declared.invalid) {
    // A length no client could read: the response cannot go out as it is.
    f.invalid_content_length = true;
    return f;
  } else if (coded && !http11 && !codings.other.empty()) {
    // Coded bytes without the name of their coding: no client could decode them.
    f.uncarried_coding = true;
    return f;
  } else if (coded) {
    // The application frames the body itself; a content-length beside its codings would
    // contradict them (RFC 9112 section 6.1).
    f.drop_content_length = has_length;
    const bool chunked_before = codings.chunked > codings.trailing_chunked;
    if (!http11) {
      f.drop_transfer_encoding = true;
      if (f.send_body && known_length) add_length(*known_length);
      else f.unframed = f.send_body;
    } else if (chunked_before) {
      // Chunked under another coding: no client can find this body's end but by the close.
      f.unframed = f.send_body;
    } else {
      f.chunked = true;
      // Chunked given twice is still one chunked coding of the body: it is sent once. Identity
      // elements are left out.
      f.rewrite_codings = codings.trailing_chunked != 1 || codings.identity != 0;
    }
  } else if (declared.value) {
    f.length_from_app = true;
    f.length = *declared.value;
    f.length_mismatch = f.send_body && known_length && *known_length != *declared.value;
    if (!declared.plain) {
      write_length(*declared.value);
      f.rewrite_content_length = true;
    }
  } else if (status == 304 || (request.method == HttpMethod::HEAD && known_length)) {
    // A 304 describes the representation it did not send, and HEAD's empty body is not the
    // body a GET would get: no length is made up for them.
  } else if (known_length) {
    add_length(*known_length);
  } else if (!f.send_body) {
    // HEAD of a body of unknown length: as GET would be framed on HTTP/1.1, nothing on HTTP/1.0.
    if (http11) f.add_transfer_encoding = true;
  } else if (http11) {
    f.chunked = true;
    f.add_transfer_encoding = true;
  } else {
    f.unframed = true;
  }
  if (has_te && !coded) f.drop_transfer_encoding = true;
  // A request that carried two framings is answered and then the connection is closed, and so is
  // one answered by a 1xx as its final response: the client still waits for another.
  const bool client_keeps =
      request.is_keep_alive() && !request_framing.conflicting && !f.length_mismatch && !informational;
  // Whenever this response is the connection's last, say so (RFC 9112 9.6): a keep-alive client
  // that is not told would send its next request into a closing socket.
  if ((f.unframed || !client_keeps || close_after) && !own_connection) f.add_connection_close = true;
  // A response that itself announces "close" must not be followed by another on this connection.
  const bool response_closes = own_connection && ascii_icontains(*own_connection, "close");
  f.keep_alive = client_keeps && !f.unframed && !close_after && !response_closes;
  // An HTTP/1.0 client takes the close as the default: a connection kept open must say so, and
  // one whose own field does not is closed after it.
  if (f.keep_alive && !http11) {
    if (!own_connection) f.add_connection_keep_alive = true;
    else if (!ascii_icontains(*own_connection, "keep-alive")) f.keep_alive = false;
  }
  f.add_date = !has_date;
  return f;
}

std::string_view LengthGuard::admit(std::string_view piece) noexcept {
  if (!limit_) return piece;
  const std::uint64_t room = *limit_ - sent_;
  if (piece.size() > room) {
    longer_ = true;
    piece = piece.substr(0, static_cast<std::size_t>(room));
  }
  sent_ += piece.size();
  return piece;
}

std::optional<LengthFault> LengthGuard::fault() const noexcept {
  if (!limit_ || (!longer_ && sent_ == *limit_)) return std::nullopt;
  return LengthFault{*limit_, sent_, longer_};
}

std::string length_fault_text(const LengthFault& fault, const HttpRequest* request, CutResponse cut) {
  std::string text = "Response";
  append_request_name(text, request);
  if (fault.longer) {
    text += ": body longer than its Content-Length of ";
    append_decimal(text, fault.declared);
    text += " bytes, cut there; ";
  } else {
    text += ": body of ";
    append_decimal(text, fault.actual);
    text += " bytes shorter than its Content-Length of ";
    append_decimal(text, fault.declared);
    text += "; ";
  }
  text += cut == CutResponse::StreamReset ? "stream reset" : "connection closed";
  return text;
}

}  // namespace mervane
