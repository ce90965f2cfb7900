/*
 * Turns control records into payload bytes and back. Each encoder writes its fields through a
 * PayloadWriter in a fixed order, and the matching decoder reads them in that order through a
 * FieldReader, whose finish() yields either the record or the first error. Fields carry no names,
 * so one added or moved on one side only misaligns all that follows. A variant is written as its
 * index and then the fields of that alternative, which makes the order of alternatives in the
 * header part of the wire format.
 */
#include "core/control/control_protocol.hpp"

#include "core/codec/payload.hpp"

namespace mervane::control {
namespace {

using codec::PayloadReader;
using codec::PayloadWriter;

// The smallest encoding of a WorkerSnapshot row: id, absent pid, empty state, restarts, uptime.
constexpr std::size_t kMinWorkerRowBytes = 4 + 1 + 8 + 4 + 8;

// Reads the fields of one record in order; the first failure is kept and every later read is a
// no-op, so a decoder reads straight through and checks once at the end.
class FieldReader {
 public:
  explicit FieldReader(std::string_view data) : r_(data) {}

  // The member pointer names the PayloadReader method to call, and its Result type must match
  // `out`. On failure `out` keeps the value it had.
  template <class T>
  void get(Result<T> (PayloadReader::*read)(), T& out) {
    if (failed()) return;
    auto v = (r_.*read)();
    if (v) out = std::move(*v);
    else error_ = std::move(v.error());
  }
  void u32(std::uint32_t& out) { get(&PayloadReader::u32, out); }
  void u64(std::uint64_t& out) { get(&PayloadReader::u64, out); }
  void boolean(bool& out) { get(&PayloadReader::boolean, out); }
  void str(std::string& out) { get(&PayloadReader::str, out); }
  // Gives 0 after a failure, so a caller's switch enters case 0. The reads there do nothing, and
  // finish() later drops the default record built that way.
  std::uint32_t variant(std::uint32_t count) {
    std::uint32_t index = 0;
    if (failed()) return index;
    auto v = r_.variant(count);
    if (v) index = *v;
    else error_ = std::move(v.error());
    return index;
  }
  // Reads an option tag; true when a value follows.
  bool present() {
    bool tag = false;
    get(&PayloadReader::option_tag, tag);
    return !failed() && tag;
  }
  // The value is created before `read` fills it, so a failure in `read` leaves an engaged, default
  // value in `out`; only finish() tells whether it counts.
  template <class T, class Read>
  void optional(std::optional<T>& out, Read read) {
    if (present()) read(out.emplace());
  }
  void optional_str(std::optional<std::string>& out) {
    optional(out, [&](std::string& s) { str(s); });
  }
  std::size_t reserve_hint(std::uint64_t declared, std::size_t min_size) const {
    return r_.reserve_hint(declared, min_size);
  }

  bool failed() const { return error_.has_value(); }
  template <class T>
  Result<T> finish(T value) {
    // The error is moved out, so finish() is the last call on a reader.
    if (error_) return fail(std::move(*error_));
    return value;
  }

 private:
  PayloadReader r_;
  std::optional<ServerError> error_;
};

// Absent and empty stay distinct: an absent string is the one tag byte, an empty one is the tag
// plus an 8-byte length of 0.
void put_optional_str(PayloadWriter& w, const std::optional<std::string>& s) {
  if (!s) return w.none();
  w.some();
  w.str(*s);
}

// The index comes from the variant itself, so scaling to 4 workers is written as index 0, then 4
// as a u64. The last branch takes whatever the earlier ones do not name, at present
// ReloadConfigRequest.
void put(PayloadWriter& w, const ControlRequestPayload& p) {
  w.variant(static_cast<std::uint32_t>(p.index()));
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ScaleToRequest>) {
          w.u64(v.workers);
        } else if constexpr (std::is_same_v<T, RestartWorkerRequest>) {
          if (v.id) {
            w.some();
            w.u32(*v.id);
          } else {
            w.none();
          }
          w.boolean(v.graceful);
        } else if constexpr (std::is_same_v<T, ShutdownRequest>) {
          w.boolean(v.graceful);
        } else {
          put_optional_str(w, v.path);
          w.boolean(v.rolling);
        }
      },
      p);
}

ControlRequestPayload get_request_payload(FieldReader& r) {
  // The reader refuses an index of 4 or more, so the default case means 3 alone. A fifth
  // alternative would raise that limit by itself and then be decoded as a reload unless it gets
  // its own case.
  switch (r.variant(std::variant_size_v<ControlRequestPayload>)) {
    case 0: {
      ScaleToRequest v;
      r.u64(v.workers);
      return v;
    }
    case 1: {
      RestartWorkerRequest v;
      r.optional(v.id, [&](std::uint32_t& id) { r.u32(id); });
      r.boolean(v.graceful);
      return v;
    }
    case 2: {
      ShutdownRequest v;
      r.boolean(v.graceful);
      return v;
    }
    default: {
      ReloadConfigRequest v;
      r.optional_str(v.path);
      r.boolean(v.rolling);
      return v;
    }
  }
}

// Must match the row loop in get_response_payload. The smallest row, 4 + 1 + 8 + 4 + 8 = 25 bytes,
// is kMinWorkerRowBytes, which has to follow a change of these fields.
void put(PayloadWriter& w, const WorkerSnapshot& row) {
  w.u32(row.id);
  if (row.pid) {
    w.some();
    w.u32(*row.pid);
  } else {
    w.none();
  }
  w.str(row.state);
  w.u32(row.restarts);
  w.u64(row.uptime_secs);
}

void put(PayloadWriter& w, const ControlResponsePayload& p) {
  w.variant(static_cast<std::uint32_t>(p.index()));
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, StatusSnapshot>) {
          w.str(v.version);
          w.u32(v.pid);
          w.str(v.bind_addr);
          w.u64(v.worker_count);
          w.str(v.worker_class);
          w.str(v.app_module);
          w.str(v.app_callable);
          w.u64(v.uptime_secs);
        } else if constexpr (std::is_same_v<T, std::vector<WorkerSnapshot>>) {
          w.seq_len(v.size());
          for (const auto& row : v) put(w, row);
        } else if constexpr (std::is_same_v<T, AckPayload>) {
          w.boolean(v.ok);
          w.str(v.message);
        } else {
          // Both texts have the same bytes after the index; the index alone, 3 or 4, tells them
          // apart.
          w.str(v.text);  // ConfigText and MessageText
        }
      },
      p);
}

ControlResponsePayload get_response_payload(FieldReader& r) {
  // As for requests, the range check leaves only index 4, MessageText, to the default case.
  switch (r.variant(std::variant_size_v<ControlResponsePayload>)) {
    case 0: {
      StatusSnapshot s;
      r.str(s.version);
      r.u32(s.pid);
      r.str(s.bind_addr);
      r.u64(s.worker_count);
      r.str(s.worker_class);
      r.str(s.app_module);
      r.str(s.app_callable);
      r.u64(s.uptime_secs);
      return s;
    }
    case 1: {
      std::uint64_t n = 0;
      r.u64(n);
      std::vector<WorkerSnapshot> rows;
      // A declared count is only a claim: reserve no more than the bytes present can hold.
      rows.reserve(r.reserve_hint(n, kMinWorkerRowBytes));
      // `n` comes from the peer and may be huge, so the loop also stops at the first failed read;
      // otherwise it would go on appending empty rows. With 1000 rows declared and 50 bytes
      // present, two smallest rows are read, the third fails at its id, and finish() discards them
      // all.
      for (std::uint64_t i = 0; i < n && !r.failed(); ++i) {
        WorkerSnapshot& row = rows.emplace_back();
        r.u32(row.id);
        r.optional(row.pid, [&](std::uint32_t& pid) { r.u32(pid); });
        r.str(row.state);
        r.u32(row.restarts);
        r.u64(row.uptime_secs);
      }
      return rows;
    }
    case 2: {
      AckPayload a;
      r.boolean(a.ok);
      r.str(a.message);
      return a;
    }
    case 3: {
      ConfigText c;
      r.str(c.text);
      return c;
    }
    default: {
      MessageText m;
      r.str(m.text);
      return m;
    }
  }
}

}  // namespace

std::string_view to_string(ControlAction action) noexcept {
  switch (action) {
    case ControlAction::Status: return "status";
    case ControlAction::Workers: return "workers";
    case ControlAction::Reload: return "reload";
    case ControlAction::Config: return "config";
    case ControlAction::Scale: return "scale";
    case ControlAction::Restart: return "restart";
    case ControlAction::Shutdown: return "shutdown";
  }
  // Reached only by a value outside the enumerators. decode_request cannot produce one, since it
  // refuses an index of 7 or more.
  return "status";
}

ControlResponse error_response(std::uint64_t request_id, std::string_view code, std::string message) {
  return ControlResponse{request_id, ControlStatus::Error, std::nullopt,
                         ControlError{std::string(code), std::move(message)}};
}

ControlResponse ok_response(std::uint64_t request_id, ControlResponsePayload payload) {
  return ControlResponse{request_id, ControlStatus::Ok, std::move(payload), std::nullopt};
}

void encode(std::string& out, const ControlSubscribeRequest& v) {
  PayloadWriter w(out);
  put_optional_str(w, v.auth_token);
  put_optional_str(w, v.client_name);
}

// Whether the payload suits the action is not checked here or in decode_request; the two are coded
// independently, and execute_control_action answers a mismatch with missing_payload.
void encode(std::string& out, const ControlRequest& v) {
  PayloadWriter w(out);
  w.u64(v.request_id);
  w.variant(static_cast<std::uint32_t>(v.action));
  if (v.payload) {
    w.some();
    put(w, *v.payload);
  } else {
    w.none();
  }
}

// Payload and error each have their own tag, and neither is checked against `status`. Responses
// from ok_response and error_response keep the three consistent.
void encode(std::string& out, const ControlResponse& v) {
  PayloadWriter w(out);
  w.u64(v.request_id);
  w.variant(static_cast<std::uint32_t>(v.status));
  if (v.payload) {
    w.some();
    put(w, *v.payload);
  } else {
    w.none();
  }
  if (v.error) {
    w.some();
    w.str(v.error->code);
    w.str(v.error->message);
  } else {
    w.none();
  }
}

Result<ControlSubscribeRequest> decode_subscribe_request(std::string_view payload) {
  FieldReader r(payload);
  ControlSubscribeRequest v;
  r.optional_str(v.auth_token);
  r.optional_str(v.client_name);
  return r.finish(std::move(v));
}

Result<ControlRequest> decode_request(std::string_view payload) {
  FieldReader r(payload);
  ControlRequest v;
  r.u64(v.request_id);
  // The cast comes before the error check: after a failed read it gives Status, which finish()
  // keeps from the caller.
  v.action = static_cast<ControlAction>(r.variant(kControlActionCount));
  if (r.present()) v.payload = get_request_payload(r);
  return r.finish(std::move(v));
}

Result<ControlResponse> decode_response(std::string_view payload) {
  FieldReader r(payload);
  ControlResponse v;
  r.u64(v.request_id);
  // 2 is the number of ControlStatus values, and has to grow with that enum.
  v.status = static_cast<ControlStatus>(r.variant(2));
  if (r.present()) v.payload = get_response_payload(r);
  // The error follows the payload on the wire, so it can be found only once the payload has been
  // read to its end; if that failed, present() returns false and the error is left absent.
  r.optional(v.error, [&](ControlError& e) {
    r.str(e.code);
    r.str(e.message);
  });
  return r.finish(std::move(v));
}

}  // namespace mervane::control
