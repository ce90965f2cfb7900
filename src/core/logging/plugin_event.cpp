/*
 * Encodes and decodes the event-bus payloads and splits a subscriber's byte stream into frames.
 * The payloads carry no field names, so a writer and its reader must handle the same fields in the
 * same order and widths, and the size functions must count the same bytes; a change to one needs
 * the others. Log and access records from the daemon go through the same helpers as the event
 * types. On the receiving side PluginFrameReader yields whole frames, whose payloads the decoders
 * take. The codecs keep no state between calls, while the reader holds its bytes in buf_.
 */
#include "core/logging/plugin_event.hpp"

#include <algorithm>

namespace mervane {

namespace {

using codec::PayloadReader;
using codec::PayloadWriter;

// The branch order matters: double is tested before the 8-byte case because it is 8 bytes wide
// too, and the integer cast there would turn 12.7 into 12. The last branch sends 32 bits, so a
// signed pid of -1 is written as 4294967295.
template <class T>
void put_optional(PayloadWriter& w, const std::optional<T>& v) {
  if (!v) {
    w.none();
    return;
  }
  w.some();
  if constexpr (std::is_same_v<T, double>) {
    w.f64(*v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.str(*v);
  } else if constexpr (sizeof(T) == 8) {
    w.u64(static_cast<std::uint64_t>(*v));
  } else {
    w.u32(static_cast<std::uint32_t>(*v));
  }
}

// Reads an option tag and, when present, the value `read` gives.
template <class T, class Read>
Result<std::optional<T>> read_optional(PayloadReader& r, Read read) {
  MERVANE_TRY_READ(present, r.option_tag());
  if (!present) return std::optional<T>{};
  MERVANE_TRY_READ(value, read());
  return std::optional<T>{static_cast<T>(value)};
}

// These wrappers fix the read width for each optional type; it must match the branch put_optional
// takes for the field.
Result<std::optional<std::uint64_t>> opt_u64(PayloadReader& r) {
  return read_optional<std::uint64_t>(r, [&] { return r.u64(); });
}
Result<std::optional<std::uint32_t>> opt_u32(PayloadReader& r) {
  return read_optional<std::uint32_t>(r, [&] { return r.u32(); });
}
Result<std::optional<double>> opt_f64(PayloadReader& r) {
  return read_optional<double>(r, [&] { return r.f64(); });
}
Result<std::optional<std::string>> opt_str(PayloadReader& r) {
  return read_optional<std::string>(r, [&] { return r.str(); });
}

// Taking loose fields lets PluginLogEvent and LogEvent::Log share one layout, which keeps their
// bytes identical.
void write_log_fields(PayloadWriter& w, std::uint64_t ts, LogLevel level, std::uint32_t pid,
                      const std::optional<std::uint32_t>& worker_id, std::string_view message) {
  w.variant(0);
  w.u64(ts);
  w.u32(static_cast<std::uint32_t>(level));
  w.u32(pid);
  put_optional(w, worker_id);
  w.str(message);
}

// A is PluginAccessEvent or LogEvent::Access, so a field used here must exist under the same name
// in both.
template <class A>
void write_access_fields(PayloadWriter& w, const A& a) {
  w.variant(1);
  w.u64(a.ts_millis);
  w.str(a.remote);
  w.str(a.method);
  w.str(a.uri);
  w.str(a.version);
  w.u16(a.status);
  w.u64(a.size);
  w.u64(a.duration_micros);
}

// 29 is a log event with no worker id and an empty message: variant index 4, timestamp 8, level 4,
// pid 4, option tag 1 and message length 8. Worker id 7 with the message "ready" gives 29 + 4 + 5
// = 38.
std::size_t log_size(const std::optional<std::uint32_t>& worker_id, std::string_view message) noexcept {
  return 29 + (worker_id ? 4 : 0) + message.size();
}

// 62 is the variant index 4, timestamp 8, four string lengths 32, status 2, and size and duration
// 16.
template <class A>
std::size_t access_size(const A& a) noexcept {
  return 62 + a.remote.size() + a.method.size() + a.uri.size() + a.version.size();
}

// 53 is the fixed part of write_row: id and restarts 8, the active flag 1, five 8-byte values 40
// and four option tags 4. A row with only pid set takes 57.
std::size_t row_size(const PluginWorkerRow& row) noexcept {
  return 53 + (row.pid ? 4 : 0) + (row.active_connections ? 8 : 0) + (row.cpu_percent ? 8 : 0) +
         (row.mem_bytes ? 8 : 0);
}

// 150 covers what write_metrics writes unconditionally before the two lists: variant index 4,
// seventeen 8-byte numbers 136 and ten option tags 10. The tags of the lists are added below, so
// an event with nothing optional set takes 152.
std::size_t metrics_size(const PluginMetricsEvent& m) noexcept {
  std::size_t n = 150;
  // The braced list needs one pointer type, so only the optional 64-bit integers fit here; the
  // doubles and the 32-bit backlog are counted separately.
  for (const auto* p : {&m.p50_response_time_micros, &m.p95_response_time_micros, &m.p99_response_time_micros,
                        &m.p999_response_time_micros, &m.mem_bytes, &m.error_4xx, &m.error_5xx}) {
    if (*p) n += 8;
  }
  if (m.cpu_percent) n += 8;
  if (m.error_rate) n += 8;
  if (m.backlog) n += 4;
  n += 1;
  if (m.top_errors) {
    // 8 for the element count; each pair then takes 8 for its string length and 8 for its count.
    // One error with the code "E42" adds 8 + 16 + 3 = 27.
    n += 8;
    for (const auto& e : *m.top_errors) n += 16 + e.code.size();
  }
  n += 1;
  if (m.workers) {
    n += 8;
    for (const auto& row : *m.workers) n += row_size(row);
  }
  return n;
}

void write_row(PayloadWriter& w, const PluginWorkerRow& row) {
  w.u32(row.id);
  put_optional(w, row.pid);
  w.boolean(row.active);
  w.u32(row.restarts);
  w.u64(row.uptime_secs);
  w.u64(row.req_total);
  w.f64(row.rps);
  w.f64(row.success_rate);
  w.f64(row.error_rate);
  put_optional(w, row.active_connections);
  put_optional(w, row.cpu_percent);
  put_optional(w, row.mem_bytes);
}

void write_metrics(PayloadWriter& w, const PluginMetricsEvent& m) {
  w.variant(2);
  w.u64(m.uptime_secs);
  w.u64(m.total_requests);
  w.u64(m.successful_requests);
  w.u64(m.failed_requests);
  w.f64(m.requests_per_second);
  w.f64(m.success_rate);
  w.f64(m.failure_rate);
  w.u64(m.avg_response_time_micros);
  w.u64(m.min_response_time_micros);
  w.u64(m.max_response_time_micros);
  put_optional(w, m.p50_response_time_micros);
  put_optional(w, m.p95_response_time_micros);
  put_optional(w, m.p99_response_time_micros);
  put_optional(w, m.p999_response_time_micros);
  w.u64(m.active_connections);
  w.u64(m.total_connections);
  w.u64(m.worker_restarts);
  w.u64(m.status_2xx);
  w.u64(m.status_3xx);
  w.u64(m.status_4xx);
  w.u64(m.status_5xx);
  put_optional(w, m.backlog);
  put_optional(w, m.cpu_percent);
  put_optional(w, m.mem_bytes);
  put_optional(w, m.error_rate);
  put_optional(w, m.error_4xx);
  put_optional(w, m.error_5xx);
  // Unset and empty lists differ on the wire: unset is a lone tag, empty is a tag and a count of
  // 0, so the difference survives a round trip.
  if (m.top_errors) {
    w.some();
    w.seq_len(m.top_errors->size());
    for (const auto& e : *m.top_errors) {
      w.str(e.code);
      w.u64(e.count);
    }
  } else {
    w.none();
  }
  if (m.workers) {
    w.some();
    w.seq_len(m.workers->size());
    for (const auto& row : *m.workers) write_row(w, row);
  } else {
    w.none();
  }
}

// A present list: the element count, room for at most `cap` elements up front, then the elements.
template <class T, class ReadOne>
Result<std::optional<std::vector<T>>> read_list(PayloadReader& r, std::size_t cap, ReadOne read_one) {
  MERVANE_TRY_READ(present, r.option_tag());
  if (!present) return std::optional<std::vector<T>>{};
  MERVANE_TRY_READ(count, r.seq_len());
  std::vector<T> items;
  // The count comes from the payload, so the reserve is capped but the list is not: a count of
  // 1,000,000 with a cap of 32,768 reserves 32,768 slots, and the vector grows past that only as
  // further items are really read.
  items.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, cap)));
  for (std::uint64_t i = 0; i < count; ++i) {
    MERVANE_TRY_READ(item, read_one());
    items.push_back(std::move(item));
  }
  return std::optional<std::vector<T>>{std::move(items)};
}

Result<PluginTopError> read_top_error(PayloadReader& r) {
  PluginTopError e;
  MERVANE_READ_INTO(e.code, r.str());
  MERVANE_READ_INTO(e.count, r.u64());
  return e;
}

Result<PluginWorkerRow> read_row(PayloadReader& r) {
  PluginWorkerRow row;
  MERVANE_READ_INTO(row.id, r.u32());
  MERVANE_TRY_READ(pid, opt_u32(r));
  // The pid travels as 32 unsigned bits; the cast restores the sign, so 4294967295 becomes -1
  // again.
  if (pid) row.pid = static_cast<std::int32_t>(*pid);
  MERVANE_READ_INTO(row.active, r.boolean());
  MERVANE_READ_INTO(row.restarts, r.u32());
  MERVANE_READ_INTO(row.uptime_secs, r.u64());
  MERVANE_READ_INTO(row.req_total, r.u64());
  MERVANE_READ_INTO(row.rps, r.f64());
  MERVANE_READ_INTO(row.success_rate, r.f64());
  MERVANE_READ_INTO(row.error_rate, r.f64());
  MERVANE_READ_INTO(row.active_connections, opt_u64(r));
  MERVANE_READ_INTO(row.cpu_percent, opt_f64(r));
  MERVANE_READ_INTO(row.mem_bytes, opt_u64(r));
  return row;
}

// Mirrors write_metrics field by field. Swapping two neighbours of the same width would still
// decode without an error but put the numbers in the wrong fields.
Result<PluginEvent> read_metrics(PayloadReader& r) {
  PluginMetricsEvent m;
  MERVANE_READ_INTO(m.uptime_secs, r.u64());
  MERVANE_READ_INTO(m.total_requests, r.u64());
  MERVANE_READ_INTO(m.successful_requests, r.u64());
  MERVANE_READ_INTO(m.failed_requests, r.u64());
  MERVANE_READ_INTO(m.requests_per_second, r.f64());
  MERVANE_READ_INTO(m.success_rate, r.f64());
  MERVANE_READ_INTO(m.failure_rate, r.f64());
  MERVANE_READ_INTO(m.avg_response_time_micros, r.u64());
  MERVANE_READ_INTO(m.min_response_time_micros, r.u64());
  MERVANE_READ_INTO(m.max_response_time_micros, r.u64());
  MERVANE_READ_INTO(m.p50_response_time_micros, opt_u64(r));
  MERVANE_READ_INTO(m.p95_response_time_micros, opt_u64(r));
  MERVANE_READ_INTO(m.p99_response_time_micros, opt_u64(r));
  MERVANE_READ_INTO(m.p999_response_time_micros, opt_u64(r));
  MERVANE_READ_INTO(m.active_connections, r.u64());
  MERVANE_READ_INTO(m.total_connections, r.u64());
  MERVANE_READ_INTO(m.worker_restarts, r.u64());
  MERVANE_READ_INTO(m.status_2xx, r.u64());
  MERVANE_READ_INTO(m.status_3xx, r.u64());
  MERVANE_READ_INTO(m.status_4xx, r.u64());
  MERVANE_READ_INTO(m.status_5xx, r.u64());
  MERVANE_READ_INTO(m.backlog, opt_u32(r));
  MERVANE_READ_INTO(m.cpu_percent, opt_f64(r));
  MERVANE_READ_INTO(m.mem_bytes, opt_u64(r));
  MERVANE_READ_INTO(m.error_rate, opt_f64(r));
  MERVANE_READ_INTO(m.error_4xx, opt_u64(r));
  MERVANE_READ_INTO(m.error_5xx, opt_u64(r));
  MERVANE_READ_INTO(m.top_errors, read_list<PluginTopError>(r, kTopErrorsReserveCap, [&] { return read_top_error(r); }));
  MERVANE_READ_INTO(m.workers, read_list<PluginWorkerRow>(r, kWorkerRowsReserveCap, [&] { return read_row(r); }));
  return PluginEvent{std::move(m)};
}

}  // namespace

std::string encode_subscribe_request(const PluginSubscribeRequest& request) {
  PayloadWriter w;
  w.u8(request.filter_mask);
  put_optional(w, request.auth_token);
  put_optional(w, request.client_name);
  return w.take();
}

// The shortest request is 3 bytes: the mask and two tags for absent options. The mask is handed on
// as sent; effective_filter_mask is not applied here.
Result<PluginSubscribeRequest> decode_subscribe_request(std::string_view payload) {
  PayloadReader r(payload);
  PluginSubscribeRequest out;
  MERVANE_READ_INTO(out.filter_mask, r.u8());
  MERVANE_READ_INTO(out.auth_token, opt_str(r));
  MERVANE_READ_INTO(out.client_name, opt_str(r));
  return out;
}

std::string encode_subscribed(const PluginSubscribed& reply) {
  PayloadWriter w;
  w.u8(reply.version);
  w.u8(reply.filter_mask);
  w.u64(reply.ping_interval_secs);
  w.u64(reply.heartbeat_timeout_secs);
  return w.take();
}

Result<PluginSubscribed> decode_subscribed_reply(std::string_view payload) {
  // The four reads below take 1 + 1 + 8 + 8 = 18 bytes and are dereferenced unchecked, so this
  // test must come first and kSubscribedSize must keep pace with the fields.
  if (payload.size() < kSubscribedSize) return fail(codec::decode_error(std::string(codec::kUnexpectedEnd)));
  PayloadReader r(payload);
  PluginSubscribed out;
  out.version = *r.u8();
  out.filter_mask = *r.u8();
  out.ping_interval_secs = *r.u64();
  out.heartbeat_timeout_secs = *r.u64();
  return out;
}

// The bit follows from the variant's order: log 1 << 0 = 1, access 1 << 1 = 2, metrics 1 << 2 = 4.
// Reordering PluginEvent would break the match with the kFilter constants.
std::uint8_t event_mask_bit(const PluginEvent& event) noexcept {
  return static_cast<std::uint8_t>(1u << event.index());
}

// Metrics is what remains after the two tests. With a fourth alternative std::get would throw, and
// as this function is noexcept that would end the process.
std::size_t encoded_size(const PluginEvent& event) noexcept {
  if (const auto* l = std::get_if<PluginLogEvent>(&event)) return log_size(l->worker_id, l->message);
  if (const auto* a = std::get_if<PluginAccessEvent>(&event)) return access_size(*a);
  return metrics_size(std::get<PluginMetricsEvent>(event));
}

// Writes the payload only; the 12-byte frame header is not added here.
void encode_plugin_event(const PluginEvent& event, PayloadWriter& out) {
  if (const auto* l = std::get_if<PluginLogEvent>(&event)) {
    write_log_fields(out, l->ts_millis, l->level, l->pid, l->worker_id, l->message);
  } else if (const auto* a = std::get_if<PluginAccessEvent>(&event)) {
    write_access_fields(out, *a);
  } else {
    write_metrics(out, std::get<PluginMetricsEvent>(event));
  }
}

std::size_t encoded_event_size(const LogEvent::Log& record) noexcept {
  return log_size(record.worker_id, record.message);
}
std::size_t encoded_event_size(const LogEvent::Access& record) noexcept { return access_size(record); }

void encode_as_plugin_event(const LogEvent::Log& record, PayloadWriter& out) {
  write_log_fields(out, record.ts_millis, record.level, record.pid, record.worker_id, record.message);
}
void encode_as_plugin_event(const LogEvent::Access& record, PayloadWriter& out) { write_access_fields(out, record); }

Result<PluginEvent> decode_plugin_event(std::string_view payload) {
  PayloadReader r(payload);
  // An index outside 0 to 2 is refused here, so the code after the two tests can take what is left
  // as an access event.
  MERVANE_TRY_READ(index, r.variant(3));
  if (index == 2) return read_metrics(r);
  if (index == 0) {
    PluginLogEvent l;
    MERVANE_READ_INTO(l.ts_millis, r.u64());
    // Reading the level as one of 5 variants bounds it to 0 to 4 before the cast to LogLevel.
    MERVANE_TRY_READ(level, r.variant(5));
    l.level = static_cast<LogLevel>(level);
    MERVANE_READ_INTO(l.pid, r.u32());
    MERVANE_READ_INTO(l.worker_id, opt_u32(r));
    MERVANE_READ_INTO(l.message, r.str());
    return PluginEvent{std::move(l)};
  }
  PluginAccessEvent a;
  MERVANE_READ_INTO(a.ts_millis, r.u64());
  MERVANE_READ_INTO(a.remote, r.str());
  MERVANE_READ_INTO(a.method, r.str());
  MERVANE_READ_INTO(a.uri, r.str());
  MERVANE_READ_INTO(a.version, r.str());
  MERVANE_READ_INTO(a.status, r.u16());
  MERVANE_READ_INTO(a.size, r.u64());
  MERVANE_READ_INTO(a.duration_micros, r.u64());
  return PluginEvent{std::move(a)};
}

// A length of exactly kMaxFramePayload passes. The upper type bound 6 is PluginFrameType::Pong and
// must move with the enum.
Result<PluginFrameType> check_plugin_frame_header(const codec::FrameHeader& h) {
  if (h.magic != kPluginMagic) return fail(ServerError::runtime_error("Invalid plugin frame magic"));
  if (h.version != codec::kFrameVersion) return fail(ServerError::runtime_error("Unsupported plugin protocol version"));
  if (h.type == 0 || h.type > 6) return fail(ServerError::runtime_error("Unknown plugin frame type"));
  if (h.length > codec::kMaxFramePayload) return fail(ServerError::runtime_error("Plugin frame payload too large"));
  return static_cast<PluginFrameType>(h.type);
}

// Once a header is in, asks for the rest of its frame: with 4096 bytes held and a length of
// 10,000, whole is 10,012 and missing 5,916. With a partial header or a frame already whole,
// missing stays 0.
std::span<char> PluginFrameReader::prepare() {
  std::string_view have = buf_.data();
  std::size_t missing = 0;
  if (have.size() >= codec::kFrameHeaderSize) {
    auto h = codec::parse_frame_header(have.data());
    // An oversized length is refused by next() before anyone asks for room for it.
    const std::size_t whole = codec::kFrameHeaderSize + h.length;
    if (h.length <= codec::kMaxFramePayload && whole > have.size()) missing = whole - have.size();
  }
  return buf_.prepare(missing);
}

// Gives at most one frame a call. Invalid consumes nothing, so a further call meets the same
// header and reports the same error.
PluginFrameReader::Next PluginFrameReader::next() {
  std::string_view have = buf_.data();
  if (have.size() < codec::kFrameHeaderSize) return {};
  auto h = codec::parse_frame_header(have.data());
  auto type = check_plugin_frame_header(h);
  if (!type) return {Status::Invalid, {}, std::move(type.error())};
  // The header-size check above keeps this subtraction from wrapping below zero.
  if (have.size() - codec::kFrameHeaderSize < h.length) return {};
  // The payload view is cut from bytes already consumed, so it relies on consume() leaving them in
  // place. A length of 0 gives a frame with an empty payload.
  buf_.consume(codec::kFrameHeaderSize + h.length);
  return {Status::Frame, Frame{*type, have.substr(codec::kFrameHeaderSize, h.length)}, std::nullopt};
}

}  // namespace mervane
