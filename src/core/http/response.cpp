#include "core/http/response.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "core/text.hpp"

namespace mervane {

namespace {

// What a byte may be in a response header: a token character (of a name), a byte a value may hold,
// a byte that would break the header line (CR, LF, NUL), an upper-case letter. One table lookup
// per byte, one pass per field: every response header passes through here.
enum : unsigned char { kToken = 1, kValue = 2, kBreaking = 4, kUpper = 8 };

constexpr std::array<unsigned char, 256> make_byte_classes() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const bool token = is_token_char(static_cast<unsigned char>(c));
    const bool value = !((c < 32 && c != '\t') || c == 127);
    t[c] = static_cast<unsigned char>((token ? kToken : 0) | (value ? kValue : 0) |
                                      (c == '\r' || c == '\n' || c == 0 ? kBreaking : 0) |
                                      (c >= 'A' && c <= 'Z' ? kUpper : 0));
  }
  return t;
}
constexpr std::array<unsigned char, 256> kByteClasses = make_byte_classes();

// The classes every byte of `text` has (`all`), and those any byte has (`any`).
struct FieldScan {
  unsigned char all = kToken | kValue;
  unsigned char any = 0;
};
FieldScan scan_field(std::string_view text) noexcept {
  FieldScan s;
  for (char ch : text) {
    const unsigned char c = kByteClasses[static_cast<unsigned char>(ch)];
    s.all &= c;
    s.any |= c;
  }
  return s;
}

// What becomes of a response header pair: refused (a byte of it would break the header line),
// skipped (otherwise invalid: a name that is not a token, another control byte in the value), or
// kept, its name as it is or lower-cased.
enum class PairCheck { refuse, skip, keep, keep_lowered };
PairCheck check_pair(std::string_view name, std::string_view value) noexcept {
  const FieldScan n = scan_field(name), v = scan_field(value);
  if ((n.any | v.any) & kBreaking) return PairCheck::refuse;
  if (name.empty() || !(n.all & kToken) || !(v.all & kValue)) return PairCheck::skip;
  return n.any & kUpper ? PairCheck::keep_lowered : PairCheck::keep;
}

ServerError invalid_header() { return ServerError::runtime_error("Invalid response header"); }

}  // namespace

void HeaderMap::set(std::string_view name, std::string_view value) {
  auto first = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == name; });
  if (first == entries_.end()) {
    entries_.push_back({std::string(name), std::string(value)});
    return;
  }
  first->value.assign(value);
  // A name's values are contiguous, so the others follow the first directly.
  auto rest = first + 1;
  auto end = rest;
  while (end != entries_.end() && end->name == name) ++end;
  entries_.erase(rest, end);
}

void HeaderMap::add(std::string_view name, std::string_view value) {
  // After the last entry of the same name, so that repeats stay together and in order.
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == name; });
  while (it != entries_.end() && it->name == name) ++it;
  entries_.insert(it, Entry{std::string(name), std::string(value)});
}

std::optional<std::string_view> HeaderMap::get(std::string_view name) const noexcept {
  for (const Entry& e : entries_)
    if (ascii_iequals(e.name, name)) return std::string_view(e.value);
  return std::nullopt;
}

void HeaderMap::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return ascii_iequals(e.name, name); });
}

HttpResponse& HttpResponse::set_header(std::string_view name, std::string_view value) {
  // A pair that could break the header line is invalid here too: nothing changes.
  switch (check_pair(name, value)) {
    case PairCheck::keep: headers.set(name, value); break;
    case PairCheck::keep_lowered: headers.set(ascii_lower(name), value); break;
    default: break;
  }
  return *this;
}

Result<void> HttpResponse::append_header(std::string_view name, std::string_view value) {
  switch (check_pair(name, value)) {
    case PairCheck::refuse: return fail(invalid_header());
    case PairCheck::skip: break;
    case PairCheck::keep: headers.add(name, value); break;
    case PairCheck::keep_lowered: headers.add(ascii_lower(name), value); break;
  }
  return {};
}

Result<void> HttpResponse::append_headers(std::vector<HeaderMap::Entry>&& pairs) {
  // Beyond this many pairs, finding repeated names pair by pair costs more than it saves.
  constexpr std::size_t kAdoptable = 16;
  if (!headers.empty() || pairs.size() > kAdoptable) {
    for (const auto& [name, value] : pairs)
      if (auto added = append_header(name, value); !added) return added;
    return {};
  }
  // Checked and lower-cased in place, as append_header would store them; skipped pairs dropped.
  std::size_t kept = 0;
  for (auto& pair : pairs) {
    const PairCheck c = check_pair(pair.name, pair.value);
    if (c == PairCheck::refuse) return fail(invalid_header());
    if (c == PairCheck::skip) continue;
    if (c == PairCheck::keep_lowered) ascii_lower_in_place(pair.name);
    if (&pairs[kept] != &pair) pairs[kept] = std::move(pair);
    ++kept;
  }
  pairs.resize(kept);
  // A name given more than once is grouped as add() groups it.
  for (std::size_t i = 1; i < pairs.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (pairs[i].name == pairs[j].name) {
        for (const auto& [name, value] : pairs) headers.add(name, value);
        return {};
      }
  headers.adopt(std::move(pairs));
  return {};
}

HttpResponse& HttpResponse::set_text_body(Bytes bytes) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, bytes.size());
  if (bytes.empty())
    body = EmptyBody{};
  else
    body = FullBody{std::move(bytes)};
  headers.set("content-length", std::string_view(digits, static_cast<std::size_t>(end - digits)));
  return *this;
}

std::string_view reason_phrase(std::uint16_t status) noexcept {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "Unknown";
  }
}

void write_response_head(const HttpResponse& response, HttpVersion request_version,
                         std::span<const HeaderPair> extra, std::string& out) {
  std::size_t need = 32;
  for (const auto& e : response.headers.entries()) need += e.name.size() + e.value.size() + 4;
  for (const auto& e : extra) need += e.name.size() + e.value.size() + 4;
  out.reserve(out.size() + std::max<std::size_t>(need, 256));

  out.append(version_text(request_version));
  out.push_back(' ');
  append_decimal(out, response.status);
  out.push_back(' ');
  out.append(reason_phrase(response.status));
  out.append("\r\n");
  auto line = [&out](std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
  };
  for (const auto& e : response.headers.entries()) line(e.name, e.value);
  for (const auto& e : extra) line(e.name, e.value);
  out.append("\r\n");
}

std::string write_response_head(const HttpResponse& response, HttpVersion request_version,
                                std::span<const HeaderPair> extra) {
  std::string out;
  write_response_head(response, request_version, extra, out);
  return out;
}

}  // namespace mervane
