// What crosses the event-bus socket: frame types, the subscription payloads and the events.
//
// Frames use the shared 12-byte header (core/codec/socket_frame.hpp) with the magic "MRVP".
// A subscriber sends Subscribe, gets Subscribed (or an Error frame and a close), then Event frames;
// Ping and Pong go both ways. Payloads use the payload encoding of core/codec/payload.hpp.
//
// Pure data and codecs: no I/O. Decoders ignore bytes after the fields they read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/codec/payload.hpp"
#include "core/codec/read_buffer.hpp"
#include "core/codec/socket_frame.hpp"
#include "core/config/server_config.hpp"
#include "core/error.hpp"
#include "core/logging/log_client.hpp"

namespace mervane {

inline constexpr std::string_view kPluginMagic = "MRVP";

enum class PluginFrameType : std::uint8_t { Subscribe = 1, Event = 2, Subscribed = 3, Error = 4, Ping = 5, Pong = 6 };

// Filter-mask bits, one per event kind; higher bits are ignored.
inline constexpr std::uint8_t kFilterLog = 1;
inline constexpr std::uint8_t kFilterAccess = 2;
inline constexpr std::uint8_t kFilterMetrics = 4;
inline constexpr std::uint8_t kFilterAll = 7;

// The mask the bus applies: the three known bits, and all of them for a mask without any.
constexpr std::uint8_t effective_filter_mask(std::uint8_t requested) noexcept {
  std::uint8_t m = requested & kFilterAll;
  return m == 0 ? kFilterAll : m;
}

struct PluginSubscribeRequest {
  std::uint8_t filter_mask = kFilterAll;
  std::optional<std::string> auth_token{};
  std::optional<std::string> client_name{};  // carried, never used by the bus
  friend bool operator==(const PluginSubscribeRequest&, const PluginSubscribeRequest&) = default;
};
std::string encode_subscribe_request(const PluginSubscribeRequest& request);
Result<PluginSubscribeRequest> decode_subscribe_request(std::string_view payload);

// The 18-byte reply to a subscription.
struct PluginSubscribed {
  std::uint8_t version = 1;
  std::uint8_t filter_mask = kFilterAll;
  std::uint64_t ping_interval_secs = 15;
  std::uint64_t heartbeat_timeout_secs = 45;
  friend bool operator==(const PluginSubscribed&, const PluginSubscribed&) = default;
};
inline constexpr std::size_t kSubscribedSize = 18;
std::string encode_subscribed(const PluginSubscribed& reply);
// Fewer than 18 bytes: the unexpected-end SerializationError. No value is checked.
Result<PluginSubscribed> decode_subscribed_reply(std::string_view payload);

// ---- events -------------------------------------------------------------------------------------

struct PluginLogEvent {
  std::uint64_t ts_millis = 0;
  LogLevel level = LogLevel::Info;
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> worker_id{};
  std::string message{};
  friend bool operator==(const PluginLogEvent&, const PluginLogEvent&) = default;
};

struct PluginAccessEvent {
  std::uint64_t ts_millis = 0;
  std::string remote{};
  std::string method{};
  std::string uri{};
  std::string version{};
  std::uint16_t status = 0;
  std::uint64_t size = 0;
  std::uint64_t duration_micros = 0;
  friend bool operator==(const PluginAccessEvent&, const PluginAccessEvent&) = default;
};

struct PluginTopError {
  std::string code{};
  std::uint64_t count = 0;
  friend bool operator==(const PluginTopError&, const PluginTopError&) = default;
};

struct PluginWorkerRow {
  std::uint32_t id = 0;
  std::optional<std::int32_t> pid{};
  bool active = false;
  std::uint32_t restarts = 0;
  std::uint64_t uptime_secs = 0;
  std::uint64_t req_total = 0;
  double rps = 0;
  double success_rate = 0;
  double error_rate = 0;
  std::optional<std::uint64_t> active_connections{};
  std::optional<double> cpu_percent{};
  std::optional<std::uint64_t> mem_bytes{};
  friend bool operator==(const PluginWorkerRow&, const PluginWorkerRow&) = default;
};

// The 29 fields in their wire order.
struct PluginMetricsEvent {
  std::uint64_t uptime_secs = 0;
  std::uint64_t total_requests = 0;
  std::uint64_t successful_requests = 0;
  std::uint64_t failed_requests = 0;
  double requests_per_second = 0;
  double success_rate = 0;
  double failure_rate = 0;
  std::uint64_t avg_response_time_micros = 0;
  std::uint64_t min_response_time_micros = 0;
  std::uint64_t max_response_time_micros = 0;
  std::optional<std::uint64_t> p50_response_time_micros{};
  std::optional<std::uint64_t> p95_response_time_micros{};
  std::optional<std::uint64_t> p99_response_time_micros{};
  std::optional<std::uint64_t> p999_response_time_micros{};
  std::uint64_t active_connections = 0;
  std::uint64_t total_connections = 0;
  std::uint64_t worker_restarts = 0;
  std::uint64_t status_2xx = 0;
  std::uint64_t status_3xx = 0;
  std::uint64_t status_4xx = 0;
  std::uint64_t status_5xx = 0;
  std::optional<std::uint32_t> backlog{};
  std::optional<double> cpu_percent{};
  std::optional<std::uint64_t> mem_bytes{};
  std::optional<double> error_rate{};
  std::optional<std::uint64_t> error_4xx{};
  std::optional<std::uint64_t> error_5xx{};
  std::optional<std::vector<PluginTopError>> top_errors{};
  std::optional<std::vector<PluginWorkerRow>> workers{};
  friend bool operator==(const PluginMetricsEvent&, const PluginMetricsEvent&) = default;
};

// Variant index on the wire: 0 log, 1 access, 2 metrics.
using PluginEvent = std::variant<PluginLogEvent, PluginAccessEvent, PluginMetricsEvent>;

// The filter-mask bit of an event's kind.
std::uint8_t event_mask_bit(const PluginEvent& event) noexcept;

// Exact encoded payload sizes, so that an event is encoded into one buffer allocated once.
std::size_t encoded_size(const PluginEvent& event) noexcept;
void encode_plugin_event(const PluginEvent& event, codec::PayloadWriter& out);

// The daemon publishes the log and access records it receives without first copying them into a
// PluginEvent: these encode a record's fields as the Log and AccessLog events would (the bytes are
// the same), and give their exact sizes.
std::size_t encoded_event_size(const LogEvent::Log& record) noexcept;
std::size_t encoded_event_size(const LogEvent::Access& record) noexcept;
void encode_as_plugin_event(const LogEvent::Log& record, codec::PayloadWriter& out);
void encode_as_plugin_event(const LogEvent::Access& record, codec::PayloadWriter& out);

// Decodes one event. Errors (SerializationError with the payload codec's texts): data cut short, a
// variant index above 2, a log level above 4, an option tag or boolean byte other than 0 or 1,
// invalid UTF-8. Declared list lengths never size an allocation beyond 32,768 top-error pairs or
// 9,362 worker rows up front (about 1 MiB each), whatever the payload claims.
Result<PluginEvent> decode_plugin_event(std::string_view payload);

inline constexpr std::size_t kTopErrorsReserveCap = 32768;
inline constexpr std::size_t kWorkerRowsReserveCap = 9362;

// ---- the server's frame reader -----------------------------------------------------------------

// Splits what a subscriber sends into frames. The reader asks for room with prepare(), reads into
// it, commit()s what arrived and takes frames with next() until it says NeedMore. A frame that
// arrives in pieces keeps its bytes until it is whole. Not thread-safe.
//
// Header checks, in this order (RuntimeError): "Invalid plugin frame magic", "Unsupported plugin
// protocol version", "Unknown plugin frame type" (0 or above 6; every type 1..6 passes), "Plugin
// frame payload too large" (over 1 MiB, refused before any payload byte is buffered). The reserved
// bytes are not looked at.
class PluginFrameReader {
 public:
  static constexpr std::size_t kReadChunk = 4096;

  struct Frame {
    PluginFrameType type;
    std::string_view payload;  // valid until the next prepare() or next()
  };
  enum class Status : std::uint8_t { Frame, NeedMore, Invalid };
  struct Next {
    Status status = Status::NeedMore;
    Frame frame{};
    std::optional<ServerError> error;  // Invalid
  };

  PluginFrameReader() : buf_(kReadChunk) {}

  std::span<char> prepare();
  void commit(std::size_t n) noexcept { buf_.commit(n); }
  Next next();

 private:
  codec::ReadBuffer buf_;
};

// The checks above on one 12-byte header; the frame type on success.
Result<PluginFrameType> check_plugin_frame_header(const codec::FrameHeader& header);

}  // namespace mervane
