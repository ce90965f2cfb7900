#include "core/http/request.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/text.hpp"

namespace mervane {

namespace {

constexpr std::string_view kMethodNames[] = {"GET",  "POST",    "PUT",   "DELETE", "PATCH",
                                             "HEAD", "OPTIONS", "TRACE", "CONNECT"};

// Byte classes of the head grammar (RFC 9110 section 5.6.2, RFC 9112 sections 3 and 5).
enum : std::uint8_t { kToken = 1, kTarget = 2, kValue = 4 };

constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    std::uint8_t v = 0;
    if (is_token_char(static_cast<unsigned char>(c))) v |= kToken;
    // Request target: visible ASCII only (RFC 9112 section 3.2). Bytes of 128 and above are no
    // part of a URI, and peers differ on how they would decode them.
    if (c >= 0x21 && c <= 0x7e) v |= kTarget;
    // Field value: tab, visible ASCII, space and obs-text.
    if (c == '\t' || (c >= 0x20 && c <= 0x7e) || c >= 0x80) v |= kValue;
    t[static_cast<std::size_t>(c)] = v;
  }
  return t;
}
constexpr auto kClasses = make_classes();

// A token byte lower-cased, or 0 for a byte that cannot be in a token: one load per name byte
// both checks and lower-cases it.
constexpr std::array<char, 256> make_lower_token() {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; ++c)
    if (kClasses[static_cast<std::size_t>(c)] & kToken)
      t[static_cast<std::size_t>(c)] = static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
  return t;
}
constexpr auto kLowerToken = make_lower_token();

inline bool is(std::uint8_t cls, char c) noexcept { return kClasses[static_cast<unsigned char>(c)] & cls; }

// Skips 16 bytes at a time while none is a control byte at or below `last_stop` or DEL; the
// scalar loops after it classify the byte where it stopped exactly. A pure speed-up: targets and
// header values are most of a head's bytes.
inline std::size_t skip_plain(const char* s, std::size_t i, std::size_t n, char last_stop) noexcept {
#if defined(__SSE2__)
  const __m128i stop = _mm_set1_epi8(last_stop);
  const __m128i del = _mm_set1_epi8(0x7f);
  while (i + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    __m128i low = _mm_cmpeq_epi8(_mm_max_epu8(v, stop), stop);  // v <= last_stop (unsigned)
    int mask = _mm_movemask_epi8(_mm_or_si128(low, _mm_cmpeq_epi8(v, del)));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#else
  (void)s;
  (void)n;
  (void)last_stop;
#endif
  return i;
}

// The same for a request target: also stops at bytes of 128 and above, which no target holds.
inline std::size_t skip_visible_ascii(const char* s, std::size_t i, std::size_t n) noexcept {
#if defined(__SSE2__)
  const __m128i first_visible = _mm_set1_epi8(0x21);
  const __m128i del = _mm_set1_epi8(0x7f);
  while (i + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // A signed comparison: bytes of 128 and above are negative, so below 0x21 as well.
    __m128i stop = _mm_or_si128(_mm_cmplt_epi8(v, first_visible), _mm_cmpeq_epi8(v, del));
    int mask = _mm_movemask_epi8(stop);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#else
  (void)s;
  (void)n;
#endif
  return i;
}

inline char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

ServerError fault(std::string_view what, std::uint16_t status = 0) {
  std::string text = "Invalid HTTP request: ";
  text.append(what);
  return status != 0 ? ServerError::http_parse_error(std::move(text), status)
                     : ServerError::http_parse_error(std::move(text));
}

ServerError partial() { return ServerError::http_parse_error("Partial HTTP request"); }

struct RawHeader {
  std::uint32_t name_begin, name_len, value_begin, value_len;
};

inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

std::string_view trim_blanks(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_token(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (char c : s)
    if (!is(kToken, c)) return false;
  return true;
}

// The URI scheme at the start of an absolute-form target, "://" included (RFC 3986 section 3.1),
// or 0 when the target is not in absolute form.
std::size_t absolute_form_prefix(std::string_view target) noexcept {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (target.empty() || !alpha(target[0])) return 0;
  std::size_t i = 1;
  while (i < target.size() && (alpha(target[i]) || is_digit(target[i]) || target[i] == '+' || target[i] == '-' ||
                               target[i] == '.'))
    ++i;
  return target.substr(i).starts_with("://") ? i + 3 : 0;
}

// Bytes of a host name (RFC 3986 section 3.2.2 reg-name): unreserved characters and sub-delims,
// except ',' which would make a list of the value; '%' starts a percent-encoding, checked apart.
constexpr std::array<bool, 256> make_host_chars() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[static_cast<std::size_t>(c)] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                     std::string_view("-._~!$&'()*+;=").find(static_cast<char>(c)) != std::string_view::npos;
  return t;
}
constexpr auto kHostChar = make_host_chars();

// 1 to 5 digits, at most 65535.
bool valid_port(std::string_view p) noexcept {
  if (p.empty() || p.size() > 5) return false;
  unsigned value = 0;
  for (char c : p) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// The inside of an IP literal (RFC 3986 section 3.2.2): an IPv6 address, or IPvFuture
// ("v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )).
bool valid_ip_literal(std::string_view inside) noexcept {
  if (!inside.empty() && (inside[0] == 'v' || inside[0] == 'V')) {
    std::size_t i = 1;
    while (i < inside.size() && hex_digit_value(inside[i]) >= 0) ++i;
    if (i == 1 || i + 1 >= inside.size() || inside[i] != '.') return false;
    for (++i; i < inside.size(); ++i)
      if (!kHostChar[static_cast<unsigned char>(inside[i])] && inside[i] != ':') return false;
    return true;
  }
  char text[INET6_ADDRSTRLEN];
  if (inside.size() >= sizeof text) return false;
  std::memcpy(text, inside.data(), inside.size());
  text[inside.size()] = '\0';
  in6_addr address;
  return inet_pton(AF_INET6, text, &address) == 1;
}

// Consumes a CR LF at s[i]: 1 when found, 0 when the input ends first, -1 for a broken line end.
inline int line_end(const char* s, std::size_t n, std::size_t& i) noexcept {
  if (i >= n) return 0;
  if (s[i] != '\r') return -1;
  if (i + 1 >= n) return 0;
  if (s[i + 1] != '\n') return -1;
  i += 2;
  return 1;
}

// The four forms of a request target, each for its methods (RFC 9112 section 3.2): the origin
// form ("/" first) and the absolute form for every method but CONNECT, "*" for OPTIONS only, and
// for CONNECT the authority form alone, a host with its port. Anything else reaching the
// application would be read as a path by some and as a host by others.
bool target_fits_method(std::string_view target, HttpMethod method) noexcept {
  if (method == HttpMethod::CONNECT) {
    if (target.empty() || target.front() == '/' || target == "*" || absolute_form_prefix(target) != 0) return false;
    const std::size_t host_end = target.front() == '[' ? target.find(']') : target.find(':');
    if (host_end == std::string_view::npos) return false;
    const std::size_t colon = target.front() == '[' ? host_end + 1 : host_end;
    return colon < target.size() && target[colon] == ':' && is_valid_host(target);
  }
  if (target == "*") return method == HttpMethod::OPTIONS;
  return target.front() == '/' || absolute_form_prefix(target) != 0;
}

}  // namespace

void add_codings(std::string_view value, TransferCodings& c, bool skip_identity) noexcept {
  for (;;) {
    const std::size_t comma = value.find(',');
    // Empty list elements are allowed and ignored (RFC 9110 section 5.6.1).
    const std::string_view item = trim_blanks(value.substr(0, comma));
    if (skip_identity && ascii_iequals(item, "identity")) {
      ++c.identity;
    } else if (!item.empty()) {
      c.any = true;
      // A coding with parameters (chunked;q=1) is no coding we implement, and a quoted name is no
      // name at all: both are refused rather than guessed at.
      if (!is_token(item)) c.malformed = true;
      c.last_chunked = ascii_iequals(item, "chunked");
      if (c.last_chunked) {
        ++c.chunked;
        ++c.trailing_chunked;
      } else {
        c.trailing_chunked = 0;
        if (c.other.empty()) c.other = item;
      }
    }
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

std::string_view version_text(HttpVersion version) noexcept {
  switch (version) {
    case HttpVersion::Http10: return "HTTP/1.0";
    case HttpVersion::Http11: return "HTTP/1.1";
    case HttpVersion::Http20: return "HTTP/2.0";
    case HttpVersion::Http30: return "HTTP/3.0";
  }
  return "HTTP/1.1";
}

std::string_view method_name(HttpMethod method) noexcept {
  auto i = static_cast<std::size_t>(method);
  return i < std::size(kMethodNames) ? kMethodNames[i] : std::string_view("GET");
}

Result<HttpMethod> parse_method(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kMethodNames); ++i)
    if (kMethodNames[i] == text) return static_cast<HttpMethod>(i);
  return fail(ServerError::invalid_http_method(std::string(text)));
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) noexcept {
  std::optional<std::uint64_t> result;
  for (;;) {
    const std::size_t comma = value.find(',');
    const std::string_view item = trim_blanks(value.substr(0, comma));
    if (item.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : item) {
      if (!is_digit(c)) return std::nullopt;
      auto digit = static_cast<std::uint64_t>(c - '0');
      if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
      n = n * 10 + digit;
    }
    if (result && *result != n) return std::nullopt;
    result = n;
    if (comma == std::string_view::npos) return result;
    value.remove_prefix(comma + 1);
  }
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool header_has_token(std::string_view value, std::string_view token) noexcept {
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (true) {
    std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && is_ws(item.front())) item.remove_prefix(1);
    while (!item.empty() && is_ws(item.back())) item.remove_suffix(1);
    if (ascii_iequals(item, token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

bool is_valid_host(std::string_view value) noexcept {
  if (value.empty()) return true;
  std::size_t i = 0;
  if (value.front() == '[') {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos || !valid_ip_literal(value.substr(1, close - 1))) return false;
    i = close + 1;
  } else {
    while (i < value.size()) {
      if (kHostChar[static_cast<unsigned char>(value[i])]) {
        ++i;
      } else if (value[i] == '%' && i + 2 < value.size() && hex_digit_value(value[i + 1]) >= 0 &&
                 hex_digit_value(value[i + 2]) >= 0) {
        i += 3;
      } else {
        break;
      }
    }
    if (i == 0) return false;
  }
  return i == value.size() || (value[i] == ':' && valid_port(value.substr(i + 1)));
}

std::optional<std::string_view> HttpRequest::get_header(std::string_view name) const noexcept {
  for (const HeaderEntry& h : headers)
    if (h.name.size() == name.size() && ascii_iequals(h.name, name)) return h.value;
  return std::nullopt;
}

std::optional<std::uint64_t> HttpRequest::content_length() const noexcept {
  auto v = get_header("content-length");
  if (!v) return std::nullopt;
  return parse_content_length(*v);
}

bool HttpRequest::expects_continue() const noexcept {
  auto v = get_header("expect");
  return v && is_valid_utf8(*v) && ascii_icontains(*v, "100-continue");
}

bool HttpRequest::is_keep_alive() const noexcept {
  if (method == HttpMethod::CONNECT) return false;
  // A peer in front that reads any of the lines must not find us keeping a connection it closes.
  bool close = false, keep = false;
  for (const HeaderEntry& h : headers) {
    if (h.name.size() != 10 || h.name != "connection" || !is_valid_utf8(h.value)) continue;
    close = close || ascii_icontains(h.value, "close");
    keep = keep || ascii_icontains(h.value, "keep-alive");
  }
  switch (version) {
    case HttpVersion::Http11: return !close;
    case HttpVersion::Http10: return keep && !close;
    default: return false;
  }
}

Bytes HttpRequest::share(std::string_view inner) const noexcept {
  if (inner.empty()) return {};
  if (!head.empty() && inner.data() >= head.data() && inner.data() + inner.size() <= head.data() + head.size())
    return head.share(inner);
  return Bytes(storage, inner.data(), inner.size());
}

HttpRequest HttpRequest::from_parts(HttpMethod method, HttpVersion version, const PeerAddress& peer,
                                    std::string_view target,
                                    std::span<const std::pair<std::string_view, std::string_view>> headers) {
  std::size_t total = target.size();
  for (const auto& [name, value] : headers) total += name.size() + value.size();
  HttpRequest req;
  req.method = method;
  req.version = version;
  req.peer = peer;
  std::shared_ptr<char[]> block;
  if (total > 0) block = std::make_shared_for_overwrite<char[]>(total);
  char* out = block.get();
  auto put = [&out](std::string_view text, bool lower_case) {
    char* begin = out;
    for (char c : text) *out++ = lower_case ? lower(c) : c;
    return std::string_view(begin, text.size());
  };
  std::string_view stored_target = target.empty() ? std::string_view() : put(target, false);
  req.headers.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    std::string_view n = name.empty() ? std::string_view() : put(name, true);
    std::string_view v = value.empty() ? std::string_view() : put(value, false);
    req.headers.push_back({n, v});
  }
  std::size_t q = stored_target.find('?');
  req.path = stored_target.substr(0, q);
  if (q != std::string_view::npos) req.query = stored_target.substr(q + 1);
  req.storage = std::move(block);
  return req;
}

ServerError ParsedHead::framing_error() const {
  switch (fault) {
    case FramingFault::InvalidContentLength: return ServerError::http_parse_error("Invalid Content-Length");
    case FramingFault::ConflictingContentLengths:
      return ServerError::http_parse_error("Conflicting Content-Length headers");
    case FramingFault::UnsupportedCoding:
      return ServerError::http_parse_error("Unsupported transfer coding: " + std::string(unsupported_coding), 501);
    case FramingFault::MultipleHosts: return ServerError::http_parse_error("Multiple Host headers");
    case FramingFault::InvalidHost: return ServerError::http_parse_error("Invalid Host header");
    case FramingFault::InvalidTargetAuthority:
      return ServerError::http_parse_error("Invalid authority in request target");
    case FramingFault::InvalidTarget: return ServerError::http_parse_error("Invalid request target");
    case FramingFault::InvalidTransferEncoding:
    case FramingFault::None: break;
  }
  return ServerError::http_parse_error("Invalid Transfer-Encoding");
}

Result<ParsedHead> parse_request_head(Bytes head, std::size_t head_end, const PeerAddress& peer) {
  const char* s = head.data();
  const std::size_t n =
      (head_end <= head.size() && head.size() - head_end >= 4) ? head_end + 4 : head.size();
  std::size_t i = 0;

  // RFC 9112 section 2.2: empty lines before the request line are ignored.
  while (i < n && s[i] == '\r') {
    int r = line_end(s, n, i);
    if (r == 0) return fail(partial());
    if (r < 0) return fail(fault("invalid new line"));
  }
  if (i < n && s[i] == '\n') return fail(fault("invalid new line"));

  // Method: a token followed by one space.
  std::size_t method_begin = i;
  while (i < n && is(kToken, s[i])) ++i;
  if (i >= n) return fail(partial());
  if (i == method_begin || s[i] != ' ') return fail(fault("invalid token"));
  std::string_view method_text(s + method_begin, i - method_begin);
  ++i;

  // Target: visible bytes followed by one space.
  std::size_t target_begin = i;
  i = skip_visible_ascii(s, i, n);
  while (i < n && is(kTarget, s[i])) ++i;
  if (i >= n) return fail(partial());
  if (i == target_begin || s[i] != ' ') return fail(fault("invalid token"));
  std::string_view target(s + target_begin, i - target_begin);
  ++i;

  // Version: exactly "HTTP/", a digit, ".", a digit (RFC 9112 section 2.3), then CR LF. A
  // well-formed version of another major number is one we do not speak (505), not a bad request.
  static constexpr std::string_view kPrefix = "HTTP/";
  const std::size_t version_begin = i;
  for (std::size_t k = 0; k < kPrefix.size(); ++k, ++i) {
    if (i >= n) return fail(partial());
    if (s[i] != kPrefix[k]) return fail(fault("invalid HTTP version"));
  }
  if (i + 2 >= n) return fail(partial());
  if (!is_digit(s[i]) || s[i + 1] != '.' || !is_digit(s[i + 2])) return fail(fault("invalid HTTP version"));
  const char major = s[i];
  const char minor = s[i + 2];
  i += 3;
  if (i < n && s[i] != '\r' && s[i] != '\n') return fail(fault("invalid HTTP version"));
  const std::size_t version_end = i;
  if (int r = line_end(s, n, i); r <= 0) return fail(r == 0 ? partial() : fault("invalid new line"));
  if (major != '1')
    return fail(ServerError::invalid_http_version(std::string(s + version_begin, version_end - version_begin)));

  // Header lines into fixed slots; nothing is allocated until the head is known to be good.
  RawHeader raw[kMaxHeaders];
  std::size_t count = 0;
  std::size_t names_total = 0;
  // Lower-cased names are gathered here while scanning and copied into their block at the end;
  // names beyond its size (a rare, huge head) are lower-cased in a second pass instead.
  char gathered[4096];
  bool all_gathered = true;
  for (;;) {
    if (i >= n) return fail(partial());
    if (s[i] == '\r' || s[i] == '\n') {
      if (int r = line_end(s, n, i); r <= 0) return fail(r == 0 ? partial() : fault("invalid new line"));
      break;
    }
    if (count == kMaxHeaders) return fail(fault("too many headers", 431));
    // Name: a token immediately followed by ':' (no white space before the colon, and no
    // obsolete line folding, RFC 9112 section 5.1 and 5.2).
    std::size_t name_begin = i;
    if (all_gathered) {
      char* out = gathered + names_total;
      const char* limit = gathered + sizeof gathered;
      char l;
      while (i < n && (l = kLowerToken[static_cast<unsigned char>(s[i])]) != 0 && out < limit) {
        *out++ = l;
        ++i;
      }
      if (out == limit) all_gathered = false;
    }
    while (i < n && is(kToken, s[i])) ++i;
    if (i >= n) return fail(partial());
    if (i == name_begin || s[i] != ':') return fail(fault("invalid header name"));
    std::size_t name_len = i - name_begin;
    ++i;
    while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t value_begin = i;
    i = skip_plain(s, i, n, 0x1f);
    while (i < n && is(kValue, s[i])) ++i;
    std::size_t value_end = i;
    if (i >= n) return fail(partial());
    if (s[i] != '\r') return fail(s[i] == '\n' ? fault("invalid new line") : fault("invalid header value"));
    if (int r = line_end(s, n, i); r <= 0) return fail(r == 0 ? partial() : fault("invalid new line"));
    while (value_end > value_begin && (s[value_end - 1] == ' ' || s[value_end - 1] == '\t')) --value_end;
    raw[count++] = {static_cast<std::uint32_t>(name_begin), static_cast<std::uint32_t>(name_len),
                    static_cast<std::uint32_t>(value_begin), static_cast<std::uint32_t>(value_end - value_begin)};
    names_total += name_len;
  }

  auto method = parse_method(method_text);
  if (!method) return fail(std::move(method.error()));

  ParsedHead out;
  HttpRequest& req = out.request;
  req.method = *method;
  req.version = minor == '0' ? HttpVersion::Http10 : HttpVersion::Http11;
  req.peer = peer;

  std::shared_ptr<char[]> names;
  if (names_total > 0) names = std::make_shared_for_overwrite<char[]>(names_total);
  char* np = names.get();
  if (all_gathered && names_total > 0) std::memcpy(np, gathered, names_total);
  req.headers.resize(count);
  for (std::size_t k = 0; k < count; ++k) {
    const RawHeader& h = raw[k];
    if (!all_gathered) {
      const char* src = s + h.name_begin;
      for (std::uint32_t j = 0; j < h.name_len; ++j) np[j] = lower(src[j]);
    }
    req.headers[k].name = std::string_view(np, h.name_len);
    req.headers[k].value = std::string_view(s + h.value_begin, h.value_len);
    np += h.name_len;
  }
  req.storage = std::move(names);

  const bool target_fits = target_fits_method(target, req.method);
  // A fragment is the client's own business and never part of a request (RFC 9112 section 3.2);
  // one sent anyway is dropped rather than handed to the application as path or query.
  if (const void* hash = std::memchr(target.data(), '#', target.size()))
    target = target.substr(0, static_cast<std::size_t>(static_cast<const char*>(hash) - target.data()));
  std::string_view authority;  // of a target in absolute form
  if (const std::size_t scheme = absolute_form_prefix(target)) {
    // Absolute form (RFC 9112 section 3.2.2), as sent to proxies: the application gets the path
    // and query of the URI, as it would from the origin form; an empty path is "/".
    const std::size_t path_begin = target.find_first_of("/?", scheme);
    authority = target.substr(scheme, path_begin == std::string_view::npos ? path_begin : path_begin - scheme);
    target = path_begin == std::string_view::npos ? std::string_view() : target.substr(path_begin);
    if (target.empty() || target.front() == '?') {
      req.path = "/";
      if (!target.empty()) req.query = target.substr(1);
      target = {};
    }
  }
  if (!target.empty()) {
    if (const void* mark = std::memchr(target.data(), '?', target.size())) {
      const auto q = static_cast<std::size_t>(static_cast<const char*>(mark) - target.data());
      req.path = target.substr(0, q);
      req.query = target.substr(q + 1);
    } else {
      req.path = target;
    }
  }

  // Body framing (RFC 9112 section 6). Every Content-Length and Transfer-Encoding line counts:
  // whatever a peer in front of us could read differently is refused, never guessed at, because
  // the bytes after a misread body would be served as the next request.
  BodyFraming& framing = out.framing;
  TransferCodings codings;
  bool has_te = false;
  std::optional<std::uint64_t> length;
  HeaderEntry* host = nullptr;
  bool several_hosts = false;
  FramingFault& fault = out.fault;
  for (HeaderEntry& h : req.headers) {
    if (h.name.size() == 14 && h.name == "content-length") {
      auto value = parse_content_length(h.value);
      if (!value) {
        fault = FramingFault::InvalidContentLength;
        break;
      }
      if (length && *length != *value) {
        fault = FramingFault::ConflictingContentLengths;
        break;
      }
      length = value;
    } else if (h.name.size() == 17 && h.name == "transfer-encoding") {
      has_te = true;
      add_codings(h.value, codings);
    } else if (h.name.size() == 4 && h.name == "host") {
      several_hosts = several_hosts || host != nullptr;
      host = &h;
    }
  }
  if (fault == FramingFault::None && has_te) {
    // Chunked must be the final coding, applied once (RFC 9112 sections 6.1 and 6.3); any other
    // coding is one this server does not implement (501), which a body must not be read through.
    if (codings.malformed || !codings.any || codings.chunked > 1 || (codings.chunked == 1 && !codings.last_chunked)) {
      fault = FramingFault::InvalidTransferEncoding;
    } else if (!codings.other.empty()) {
      fault = FramingFault::UnsupportedCoding;
      out.unsupported_coding = codings.other;
    } else {
      framing.kind = BodyKind::Chunked;
      framing.conflicting = length.has_value() || req.version == HttpVersion::Http10;
    }
  } else if (fault == FramingFault::None && length && *length > 0) {
    framing.kind = BodyKind::ContentLength;
    framing.length = *length;
  }

  // The host the request is for (RFC 9112 section 3.2): a peer in front that routes on one Host
  // line, or on a Host value it reads otherwise, must never send us a request the application
  // takes for another host.
  if (fault == FramingFault::None) {
    if (several_hosts) {
      fault = FramingFault::MultipleHosts;
    } else if (!authority.empty() && !is_valid_host(authority)) {
      fault = FramingFault::InvalidTargetAuthority;
    } else if (host != nullptr) {
      if (!is_valid_host(host->value) || (host->value.empty() && !authority.empty()))
        fault = FramingFault::InvalidHost;
      else if (!authority.empty())
        host->value = authority;
    }
  }

  // The request line comes first: a target it cannot carry is the refusal the client is given.
  if (!target_fits) fault = FramingFault::InvalidTarget;

  req.head = std::move(head);
  return out;
}

}  // namespace mervane
