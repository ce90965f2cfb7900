#include "core/http/engine/http2/h2_request.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"

namespace mervane::h2 {
namespace {

char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool te_is_trailers(std::string_view value) noexcept {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7e))) return false;
  }
  std::size_t b = 0, e = value.size();
  while (b < e && (value[b] == ' ' || value[b] == '\t')) ++b;
  while (e > b && (value[e - 1] == ' ' || value[e - 1] == '\t')) --e;
  return iequals(value.substr(b, e - b), "trailers");
}

}  // namespace

bool filter_h2_headers(std::string_view name, std::string_view value) noexcept {
  if (iequals(name, "connection") || iequals(name, "keep-alive") || iequals(name, "proxy-connection") ||
      iequals(name, "transfer-encoding") || iequals(name, "upgrade"))
    return false;
  if (iequals(name, "te")) return te_is_trailers(value);
  return true;
}

Result<void> check_request_head(const RequestHead& head) {
  if (head.method.empty()) return fail(ServerError::http_parse_error("HTTP/2 missing required pseudo-header :method"));
  if (!head.has_path && !head.has_scheme)
    return fail(ServerError::http_parse_error("HTTP/2 missing required pseudo-header :path"));
  const std::string* host = nullptr;
  bool several_hosts = false;
  for (const auto& [name, value] : head.headers)
    if (iequals(name, "host")) {
      several_hosts = several_hosts || host != nullptr;
      host = &value;
    }
  // An empty :authority names no host: it stands for none.
  const bool authority = head.has_authority && !head.authority.empty();
  if (!authority && !host) return fail(ServerError::http_parse_error("HTTP/2 missing :authority/host"));
  // The application reads the host field, made from :authority when the request has none; a peer in
  // front may route on :authority, or on another host field. Either way the request must name one
  // valid host only (RFC 9113 section 8.3.1; userinfo is not part of a host).
  if (several_hosts) return fail(ServerError::http_parse_error("HTTP/2 multiple host headers"));
  if (host && !is_valid_host(*host)) return fail(ServerError::http_parse_error("HTTP/2 invalid host header"));
  if (host && authority && !iequals(*host, head.authority))
    return fail(ServerError::http_parse_error("HTTP/2 host header does not match :authority"));
  if (!host && !is_valid_host(head.authority)) return fail(ServerError::http_parse_error("HTTP/2 invalid :authority"));
  if (auto method = parse_method(head.method); !method) return fail(std::move(method.error()));
  return {};
}

Result<HttpRequest> build_request_record(const RequestHead& head, const PeerAddress& peer) {
  if (auto checked = check_request_head(head); !checked) return fail(std::move(checked.error()));
  auto method = parse_method(head.method);

  // The target: the path before the first '?' ("/" when empty), then the query when there is one.
  std::string_view p = head.path;
  const std::size_t q = p.find('?');
  std::string target;
  target.reserve(p.size() + 1);
  std::string_view before = p.substr(0, q);
  if (before.empty()) target.push_back('/');
  target.append(p);

  // Repeated names go right after the earlier fields of that name (one field list per name, in the
  // order the names first appeared); fields stay separate entries, except cookie fields, which
  // HTTP/2 may split into crumbs and which are joined with "; " into one (RFC 9113 section 8.2.3),
  // as a framework reading one cookie header expects. A request without a host field gets one made
  // from :authority, first, as an HTTP/1 request carries it (RFC 9113 section 8.3.1). A usual head
  // is ordered on the stack, a long one on the heap.
  using Field = std::pair<std::string_view, std::string_view>;
  std::array<Field, 16> local;
  std::vector<Field> heap;
  Field* fields = local.data();
  if (head.headers.size() + 1 > local.size()) {
    heap.resize(head.headers.size() + 1);
    fields = heap.data();
  }
  std::size_t count = 0;
  bool has_host = false;
  for (const auto& [name, value] : head.headers) has_host = has_host || iequals(name, "host");
  if (!has_host && !head.authority.empty()) fields[count++] = {"host", head.authority};
  std::size_t cookie = count + head.headers.size();  // the index of the first cookie field, if any
  std::string cookies;                                // the joined value, once there are two
  for (const auto& [name, value] : head.headers) {
    const bool is_cookie = iequals(name, "cookie");
    if (is_cookie && cookie < count) {
      if (cookies.empty()) cookies.assign(fields[cookie].second);
      cookies.append("; ").append(value);
      continue;
    }
    std::size_t at = count;
    for (std::size_t i = count; i-- > 0;) {
      if (iequals(fields[i].first, name)) {
        at = i + 1;
        break;
      }
    }
    std::move_backward(fields + at, fields + count, fields + count + 1);
    if (cookie < count && cookie >= at) ++cookie;
    if (is_cookie) cookie = at;
    fields[at] = {name, value};
    ++count;
  }
  if (!cookies.empty()) fields[cookie].second = cookies;
  return HttpRequest::from_parts(*method, HttpVersion::Http20, peer, target, std::span<const Field>(fields, count));
}

std::size_t header_list_size(std::span<const std::pair<std::string_view, std::string_view>> fields) noexcept {
  std::size_t size = 0;
  for (const auto& [name, value] : fields) size += name.size() + value.size() + 32;
  return size;
}

Settings settings_from(const ServerConfig& config) noexcept {
  Settings s;
  const auto low32 = static_cast<std::uint32_t>(config.buffer_size & 0xffffffffu);
  s.stream_window = std::clamp<std::uint32_t>(low32, 65536u, 4194304u);
  s.connection_window = s.stream_window * 2;
  // One connection gets a share of the worker, never all of it: with every stream of one client
  // holding an application place, its other clients would wait behind them.
  std::uint64_t streams = std::min<std::uint64_t>(kMaxStreamsPerConnection, config.max_connections);
  if (config.protocol == ProtocolType::Asgi) streams = std::min<std::uint64_t>(streams, config.asgi_max_inflight / 2);
  s.max_concurrent_streams = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, streams));
  return s;
}

}  // namespace mervane::h2
