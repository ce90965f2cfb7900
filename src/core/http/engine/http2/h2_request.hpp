// The HTTP/2 side of the request and response records: which header fields cross between HTTP/2
// and the engine, and how a stream's pseudo-header fields become an HttpRequest. Pure: no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/server_config.hpp"
#include "core/error.hpp"
#include "core/http/peer_address.hpp"
#include "core/http/request.hpp"

namespace mervane::h2 {

// Connection-specific fields (RFC 9113 section 8.2.2) are dropped in both directions; "te" passes
// only as "trailers". Returns whether the field is kept.
bool filter_h2_headers(std::string_view name, std::string_view value) noexcept;

// What the HTTP/2 layer collected for one request stream: its pseudo-header fields and its regular
// fields (already filtered, in arrival order).
struct RequestHead {
  std::string method;
  std::string scheme;
  std::string authority;
  std::string path;
  bool has_scheme = false;
  bool has_authority = false;
  bool has_path = false;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The pseudo-header checks alone, in their order (so a refused stream is answered before its body).
Result<void> check_request_head(const RequestHead& head);

// Checks the pseudo-header fields and builds the engine's record (version HTTP/2.0, owning copies
// of everything). Errors: HttpParseError "HTTP/2 missing required pseudo-header :method",
// "HTTP/2 missing required pseudo-header :path", "HTTP/2 missing :authority/host" (an empty
// :authority counts as none), then for the host fields "HTTP/2 multiple host headers", "HTTP/2
// invalid host header" (is_valid_host), "HTTP/2 host header does not match :authority" (compared
// ignoring ASCII case) and, when :authority stands alone, "HTTP/2 invalid :authority";
// InvalidHttpMethod. A request without a host field gets one from :authority, first. Repeated
// fields are listed right after the earlier fields of the same name; cookie fields are joined
// into one, with "; ".
Result<HttpRequest> build_request_record(const RequestHead& head, const PeerAddress& peer);

// The size of a header list as HTTP/2 counts it (RFC 9113 section 6.5.2): names plus values plus
// 32 per field.
std::size_t header_list_size(std::span<const std::pair<std::string_view, std::string_view>> fields) noexcept;

// The settings a connection advertises, derived from the worker's configuration once.
struct Settings {
  std::uint32_t stream_window = 65536;        // SETTINGS_INITIAL_WINDOW_SIZE
  std::uint32_t connection_window = 131072;   // the connection's receive window (2 x stream)
  std::uint32_t max_concurrent_streams = 1;   // SETTINGS_MAX_CONCURRENT_STREAMS
  // SETTINGS_MAX_HEADER_LIST_SIZE, enforced on the decoded size of every header block (RFC 9113
  // section 6.5.2: names plus values plus 32 per field). The same 64 KiB as an HTTP/1 head.
  std::uint32_t max_header_list_size = 65536;
};

// The most streams one connection may have open at once, whatever the worker's capacity: the
// least the protocol recommends advertising (RFC 9113 section 5.1.2).
inline constexpr std::uint32_t kMaxStreamsPerConnection = 100;

// stream window: the low 32 bits of buffer_size clamped to 65,536..4,194,304; connection window
// twice that; streams: the connection's share of the worker, the least of kMaxStreamsPerConnection,
// max_connections and, for an ASGI application, half its in-flight places (asgi_max_inflight / 2),
// and at least 1.
Settings settings_from(const ServerConfig& config) noexcept;

}  // namespace mervane::h2
