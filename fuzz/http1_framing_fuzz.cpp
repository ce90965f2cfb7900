// Differential libFuzzer target for HTTP/1 request framing.
//
// The input is what a client sends on one connection (after a first byte that sets the size of
// each read). It is read twice: by the engine's own pieces, driven the way the connection loops
// drive them (head search over a growing buffer, head parser, body decoder stepped after every
// read), and by a plain reading of RFC 9112 written here without any of the engine's code. Both
// must find the same requests (method, path, query, body) and end the same way: waiting for more
// bytes, closing after a request that cannot be followed, or refusing with the same status. A
// byte of a body read as a request head, or a request one side sees and the other does not, is
// exactly what a proxy in front of the server could read differently.
// The host the application is given is compared too: a request whose host a peer could read
// otherwise is refused.
//
// The seeds in fuzz/corpus/http1_framing_fuzz are valid requests; the fuzzer mutates them.
#include <arpa/inet.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/exchange.hpp"
#include "core/http/request.hpp"
#include "core/http/request_checks.hpp"

namespace {

using namespace mervane;

struct Seen {
  std::string method, path;
  std::optional<std::string> query;
  std::string body;
  std::optional<std::string> host;
  bool operator==(const Seen&) const = default;
};

enum class End { Incomplete, Closed, Refused, Stopped };

struct Outcome {
  std::vector<Seen> requests;
  End end = End::Incomplete;
  int status = 0;
};

// Inputs stay far below the head limit (65,536 bytes) and the chunk-line limit, whose exact point
// of refusal depends on how reads split the input.
constexpr std::size_t kMaxInput = 16384;
constexpr std::string_view kPrefaceStart{"PRI * HTTP/2.0\r\n\r\n", 18};

// --- the engine, driven as the loops drive it ------------------------------------------------------

Outcome read_with_engine(std::string_view input, std::size_t step) {
  Outcome out;
  std::size_t pos = 0;
  std::size_t received = std::min(step, input.size());
  auto read_more = [&] {
    if (received == input.size()) return false;
    received = std::min(input.size(), received + step);
    return true;
  };
  auto refuse = [&](const ServerError& e) {
    if (!is_answered_refusal(e)) {
      out.end = End::Stopped;
      return out;
    }
    out.end = End::Refused;
    out.status = error_status(e);
    return out;
  };
  for (;;) {
    // An HTTP/2 preface is refused or parsed depending on how much of it one read brought.
    if (input.substr(pos).starts_with(kPrefaceStart)) {
      out.end = End::Stopped;
      return out;
    }
    std::size_t searched = 0;
    std::size_t head_end = 0;
    for (;;) {
      auto located = locate_head(input.substr(pos, received - pos), searched);
      if (!located) return refuse(located.error());
      if (*located) {
        head_end = **located;
        break;
      }
      if (!read_more()) return out;
    }
    auto parsed = parse_request_head(Bytes::copy_of(input.substr(pos, head_end + 4)), head_end, PeerAddress{});
    if (!parsed) return refuse(parsed.error());
    if (auto refused = parsed->refusal()) return refuse(*refused);
    pos += head_end + 4;
    const HttpRequest& r = parsed->request;
    Seen seen{std::string(method_name(r.method)), std::string(r.path),
              r.query ? std::optional<std::string>(std::string(*r.query)) : std::nullopt, {}, std::nullopt};
    if (auto host = r.get_header("host")) seen.host = std::string(*host);
    if (parsed->framing.kind == BodyKind::ContentLength) {
      const std::uint64_t length = parsed->framing.length;
      while (received - pos < length)
        if (!read_more()) return out;
      seen.body = std::string(input.substr(pos, length));
      pos += length;
    } else if (parsed->framing.kind == BodyKind::Chunked) {
      BodyDecoder decoder(parsed->framing);
      for (;;) {
        auto step = decoder.step(input.substr(pos, received - pos), SIZE_MAX);
        if (!step) return refuse(step.error());
        seen.body.append(step->data);
        pos += step->skip + step->data.size();
        if (step->done) break;
        if (step->data.empty() && !read_more()) return out;
      }
    }
    out.requests.push_back(std::move(seen));
    if (!r.is_keep_alive() || parsed->framing.conflicting) {
      out.end = End::Closed;
      return out;
    }
    if (received == pos && !read_more()) return out;
  }
}

// --- a plain reading of RFC 9112 --------------------------------------------------------------------

bool is_tchar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!is_tchar(c)) return false;
  return true;
}
// HTAB, SP, visible ASCII, obs-text.
bool is_field_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0xc2 && c <= 0xdf) n = 1, cp = c & 0x1f;
    else if (c >= 0xe0 && c <= 0xef) n = 2, cp = c & 0x0f;
    else if (c >= 0xf0 && c <= 0xf4) n = 3, cp = c & 0x07;
    else return false;
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n + 1;
  }
  return true;
}

// A request line and header lines, read line by line. Returns the status of a refusal, or 0.
struct Head {
  std::string method;
  std::string target;
  bool http10 = false;
  std::vector<std::pair<std::string, std::string>> fields;  // lower-cased name, trimmed value
};

int read_head(std::string_view text, Head& head) {
  // At most one empty line before the request line is skipped per CR LF; any number of them.
  while (text.starts_with("\r\n")) text.remove_prefix(2);
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find("\r\n");
    if (end == std::string_view::npos) return 400;
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 2);
  }
  if (lines.empty() || lines.back().empty() == false) return 400;
  lines.pop_back();  // the empty line that ends the head
  if (lines.empty()) return 400;
  // request-line = method SP request-target SP HTTP-version
  std::string_view line = lines[0];
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || !is_token(line.substr(0, sp1))) return 400;
  std::string_view rest = line.substr(sp1 + 1);
  std::size_t sp2 = rest.find(' ');
  if (sp2 == std::string_view::npos || sp2 == 0) return 400;
  // request-target: visible ASCII only.
  for (unsigned char c : rest.substr(0, sp2))
    if (c <= 0x20 || c >= 0x7f) return 400;
  std::string_view version = rest.substr(sp2 + 1);
  if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.' || version[5] < '0' ||
      version[5] > '9' || version[7] < '0' || version[7] > '9')
    return 400;
  if (version[5] != '1') return 505;
  head.http10 = version[7] == '0';
  head.target = std::string(rest.substr(0, sp2));
  // Method names are case-sensitive.
  std::string method = std::string(line.substr(0, sp1));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view field = lines[i];
    // A line that starts with a CR is a broken end of the head, whatever its number: the end is
    // looked for before the lines are counted.
    if (field.starts_with('\r')) return 400;
    if (i > 64) return 431;
    std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || !is_token(field.substr(0, colon))) return 400;
    for (unsigned char c : field.substr(colon + 1))
      if (!is_field_char(c)) return 400;
    head.fields.emplace_back(lower(field.substr(0, colon)), std::string(trim(field.substr(colon + 1))));
  }
  static const char* const kMethods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS", "TRACE", "CONNECT"};
  bool known = false;
  for (const char* m : kMethods) known = known || method == m;
  if (!known) return 405;
  head.method = method;
  return 0;
}

// The absolute form: scheme "://" first, scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool is_absolute_form(std::string_view target) {
  target = target.substr(0, target.find('#'));
  std::size_t colon = target.find("://");
  bool absolute = colon != std::string::npos && colon > 0 &&
                  ((target[0] >= 'a' && target[0] <= 'z') || (target[0] >= 'A' && target[0] <= 'Z'));
  for (std::size_t i = 1; absolute && i < colon; ++i) {
    const char c = target[i];
    absolute = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
               c == '.';
  }
  return absolute;
}

// path and query of a target: a fragment dropped, an absolute-form URI reduced to its path.
// Returns the authority of an absolute-form URI (empty for other targets).
std::string path_and_query(std::string target, Seen& seen) {
  std::string authority;
  target = target.substr(0, target.find('#'));
  if (is_absolute_form(target)) {
    std::size_t colon = target.find("://");
    std::size_t start = target.find_first_of("/?", colon + 3);
    authority = target.substr(colon + 3, start == std::string::npos ? std::string::npos : start - colon - 3);
    target = start == std::string::npos ? "/" : target.substr(start);
    if (target.front() == '?') target = "/" + target;
  }
  std::size_t q = target.find('?');
  seen.path = target.substr(0, q);
  if (q != std::string::npos) seen.query = target.substr(q + 1);
  return authority;
}

// uri-host [ ":" port ] (RFC 3986 section 3.2.2), with no ',' anywhere (a list is no host), a
// port of 1 to 5 digits up to 65535; the empty value passes.
bool valid_host(std::string_view v) {
  if (v.empty()) return true;
  std::string_view rest;
  if (v[0] == '[') {
    std::size_t close = v.find(']');
    if (close == std::string_view::npos) return false;
    std::string inside(v.substr(1, close - 1));
    rest = v.substr(close + 1);
    if (!inside.empty() && (inside[0] == 'v' || inside[0] == 'V')) {
      std::size_t dot = inside.find('.');
      if (dot == std::string::npos || dot == 1 || dot + 1 == inside.size()) return false;
      for (std::size_t i = 1; i < dot; ++i)
        if (!is_hex(inside[i])) return false;
      for (char c : inside.substr(dot + 1))
        if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("-._~!$&'()*+;=:").find(c) == std::string_view::npos)
          return false;
    } else {
      unsigned char address[16];
      if (inet_pton(AF_INET6, inside.c_str(), address) != 1) return false;
    }
  } else {
    std::size_t colon = v.find(':');
    std::string_view name = v.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : v.substr(colon);
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char c = name[i];
      if (c == '%') {
        if (i + 2 >= name.size() || !is_hex(name[i + 1]) || !is_hex(name[i + 2])) return false;
        i += 2;
      } else if (!std::isalnum(static_cast<unsigned char>(c)) &&
                 std::string_view("-._~!$&'()*+;=").find(c) == std::string_view::npos) {
        return false;
      }
    }
  }
  if (rest.empty()) return true;
  if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return false;
  for (char c : rest.substr(1))
    if (c < '0' || c > '9') return false;
  return std::stoul(std::string(rest.substr(1))) <= 65535;
}

// chunk = chunk-size [ chunk-ext ] CRLF chunk-data CRLF, RFC 9112 section 7.1.
int read_chunked(std::string_view data, std::size_t& pos, std::string& body, bool& incomplete) {
  // The next line without its CR LF, or nothing (incomplete) when the data ends first.
  auto next_line = [&]() -> std::optional<std::string_view> {
    std::size_t end = data.find("\r\n", pos);
    if (end == std::string_view::npos) {
      incomplete = true;
      return std::nullopt;
    }
    std::string_view line = data.substr(pos, end - pos);
    pos = end + 2;
    return line;
  };
  for (;;) {
    auto next = next_line();
    if (!next) return 0;
    std::string_view line = *next;
    if (!valid_utf8(line)) return 400;
    std::size_t digits = 0;
    while (digits < line.size() && is_hex(line[digits])) ++digits;
    if (digits == 0) return 400;
    std::size_t first = 0;  // leading zeros are still digits, but carry no value
    while (first + 1 < digits && line[first] == '0') ++first;
    if (digits - first > 16) return 400;
    std::uint64_t size = std::stoull(std::string(line.substr(first, digits - first)), nullptr, 16);
    // chunk-ext = *( BWS ";" BWS name [ BWS "=" BWS value ] ), value a token or a quoted-string
    std::string_view ext = line.substr(digits);
    while (!ext.empty()) {
      while (!ext.empty() && (ext[0] == ' ' || ext[0] == '\t')) ext.remove_prefix(1);
      if (ext.empty() || ext[0] != ';') return 400;
      ext.remove_prefix(1);
      while (!ext.empty() && (ext[0] == ' ' || ext[0] == '\t')) ext.remove_prefix(1);
      std::size_t n = 0;
      while (n < ext.size() && is_tchar(static_cast<unsigned char>(ext[n]))) ++n;
      if (n == 0) return 400;
      ext.remove_prefix(n);
      std::string_view after = ext;
      while (!after.empty() && (after[0] == ' ' || after[0] == '\t')) after.remove_prefix(1);
      if (after.empty() || after[0] != '=') continue;  // no value: only ";" may follow the blanks
      ext = after.substr(1);
      while (!ext.empty() && (ext[0] == ' ' || ext[0] == '\t')) ext.remove_prefix(1);
      if (!ext.empty() && ext[0] == '"') {
        std::size_t i = 1;
        bool closed = false;
        while (i < ext.size()) {
          const auto c = static_cast<unsigned char>(ext[i]);
          if (c == '"') {
            closed = true;
            ++i;
            break;
          }
          if (c == '\\') {
            if (i + 1 >= ext.size() || !is_field_char(static_cast<unsigned char>(ext[i + 1]))) return 400;
            i += 2;
            continue;
          }
          if (!is_field_char(c)) return 400;
          ++i;
        }
        if (!closed) return 400;
        ext.remove_prefix(i);
      } else {
        n = 0;
        while (n < ext.size() && is_tchar(static_cast<unsigned char>(ext[n]))) ++n;
        if (n == 0) return 400;
        ext.remove_prefix(n);
      }
    }
    if (size == 0) break;
    if (size > data.size() - pos || data.size() - pos - size < 2) {
      incomplete = true;
      return 0;
    }
    if (data.substr(pos + size, 2) != "\r\n") return 400;
    body.append(data.substr(pos, size));
    pos += size + 2;
  }
  // Trailer fields, dropped; an empty line ends the message.
  for (;;) {
    auto next = next_line();
    if (!next) return 0;
    std::string_view line = *next;
    if (line.empty()) return 0;
    if (!valid_utf8(line)) return 400;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return 400;
    for (unsigned char c : line.substr(colon + 1))
      if (!is_field_char(c)) return 400;
  }
}

Outcome read_plainly(std::string_view data) {
  Outcome out;
  std::size_t pos = 0;
  auto refused = [&](int status) {
    out.end = End::Refused;
    out.status = status;
    return out;
  };
  while (pos < data.size()) {
    std::string_view rest = data.substr(pos);
    if (rest.starts_with(kPrefaceStart)) {
      out.end = End::Stopped;
      return out;
    }
    // Lines end in CR LF; a bare LF before the end of the head is refused at once.
    std::size_t end = rest.find("\r\n\r\n");
    std::string_view before = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 4);
    for (std::size_t i = 0; i < before.size(); ++i)
      if (before[i] == '\n' && (i == 0 || before[i - 1] != '\r')) return refused(400);
    if (end == std::string_view::npos) return out;
    Head head;
    if (int status = read_head(rest.substr(0, end + 4), head)) return refused(status);
    pos += end + 4;

    // The target's form must be its method's: origin ("/...") or absolute ("scheme://...") for
    // all but CONNECT, "*" for OPTIONS alone, and for CONNECT only a host with its port.
    const std::string& target = head.target;
    const bool absolute_form = is_absolute_form(target);
    bool form_fits;
    if (head.method == "CONNECT") {
      const bool bracketed = target.front() == '[';
      const std::size_t colon = bracketed ? target.find("]:") : target.find(':');
      form_fits = target.front() != '/' && target != "*" && !absolute_form && colon != std::string::npos &&
                  colon + (bracketed ? 2 : 1) < target.size() && valid_host(target);
    } else if (target == "*") {
      form_fits = head.method == "OPTIONS";
    } else {
      form_fits = target.front() == '/' || absolute_form;
    }
    if (!form_fits) return refused(400);

    // Framing: every Content-Length and Transfer-Encoding line counts.
    std::optional<std::uint64_t> length;
    std::vector<std::string> codings;
    bool has_te = false;
    for (const auto& [name, value] : head.fields) {
      if (name == "content-length") {
        for (std::string_view item : split(value, ',')) {
          item = trim(item);
          if (item.empty()) return refused(400);
          for (char c : item)
            if (c < '0' || c > '9') return refused(400);
          while (item.size() > 1 && item[0] == '0') item.remove_prefix(1);
          if (item.size() > 20 || (item.size() == 20 && item > "18446744073709551615")) return refused(400);
          std::uint64_t v = std::stoull(std::string(item));
          if (length && *length != v) return refused(400);
          length = v;
        }
      } else if (name == "transfer-encoding") {
        has_te = true;
        for (std::string_view item : split(value, ','))
          if (!trim(item).empty()) codings.push_back(lower(trim(item)));
      }
    }
    bool chunked = false;
    bool last = false;
    if (has_te) {
      std::size_t count = 0;
      bool other = false;
      for (const std::string& c : codings) {
        if (!is_token(c)) return refused(400);
        if (c == "chunked") ++count;
        else other = true;
      }
      if (codings.empty() || count > 1 || (count == 1 && codings.back() != "chunked")) return refused(400);
      if (other) return refused(501);
      chunked = true;
      last = length.has_value() || head.http10;
    }

    Seen seen;
    seen.method = head.method;
    const std::string authority = path_and_query(head.target, seen);
    // Host: one line at most, holding a valid host; an absolute-form target's authority is the
    // host (RFC 9112 section 3.2.2), and an empty Host beside it is refused.
    int host_lines = 0;
    for (const auto& [name, value] : head.fields)
      if (name == "host") {
        ++host_lines;
        seen.host = value;
      }
    if (host_lines > 1) return refused(400);
    if (!authority.empty() && !valid_host(authority)) return refused(400);
    if (seen.host && (!valid_host(*seen.host) || (seen.host->empty() && !authority.empty()))) return refused(400);
    if (seen.host && !authority.empty()) seen.host = authority;
    if (chunked) {
      bool incomplete = false;
      if (int status = read_chunked(data, pos, seen.body, incomplete)) return refused(status);
      if (incomplete) return out;
    } else if (length && *length > 0) {
      if (data.size() - pos < *length) return out;
      seen.body = std::string(data.substr(pos, *length));
      pos += *length;
    }
    out.requests.push_back(std::move(seen));

    // Every Connection line counts; a CONNECT is the connection's last request.
    bool close = false, keep_alive = false;
    for (const auto& [name, value] : head.fields)
      if (name == "connection" && valid_utf8(value)) {
        close = close || lower(value).find("close") != std::string::npos;
        keep_alive = keep_alive || lower(value).find("keep-alive") != std::string::npos;
      }
    const bool keep = (head.http10 ? keep_alive && !close : !close) && head.method != "CONNECT";
    if (!keep || last) {
      out.end = End::Closed;
      return out;
    }
  }
  return out;
}

void report(const char* what, const Outcome& a, const Outcome& b) {
  std::fprintf(stderr, "%s: engine %zu requests end %d status %d; plain %zu requests end %d status %d\n", what,
               a.requests.size(), static_cast<int>(a.end), a.status, b.requests.size(), static_cast<int>(b.end),
               b.status);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  const std::size_t step = std::size_t{data[0]} + 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome engine = read_with_engine(input, step);
  const Outcome plain = read_plainly(input);
  // Up to the first request either side stopped at, both saw the same requests.
  const std::size_t n = std::min(engine.requests.size(), plain.requests.size());
  for (std::size_t i = 0; i < n; ++i)
    if (!(engine.requests[i] == plain.requests[i])) report("a request differs", engine, plain);
  if (engine.end == End::Stopped || plain.end == End::Stopped) return 0;
  if (engine.requests.size() != plain.requests.size()) report("request count differs", engine, plain);
  if (engine.end != plain.end || engine.status != plain.status) report("the ending differs", engine, plain);
  return 0;
}
