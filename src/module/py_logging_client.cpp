// LoggingClient(socket, auth_token=None, client_name=None, filter_mask=None, read_timeout_ms=None,
//               write_timeout_ms=None)
//
// The constructor connects to the event-bus socket and subscribes; next_event() blocks until the
// next event and returns it as a new dict whose first key, `type`, is "log", "access" or
// "metrics", followed by the event's fields in their wire order. Failures of the socket exchange
// raise RuntimeError ("io error: ..", "serialize error: ..", "protocol error: ..",
// "remote error: {code} - {message}").
//
// The event bus has no default path (it exists only where plugin_socket is set), so `socket` is
// required: the log socket, the only other default, never answers a subscription.
//
// Neither the constructor nor next_event holds the interpreter lock while it waits on the socket.
// next_event holds the object exclusively: a second call from another thread meanwhile raises
// RuntimeError "Already borrowed".
#include "module/py_logging_client.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "core/client/event_bus_client.hpp"
#include "module/py_convert.hpp"
#include "module/py_socket_client.hpp"

namespace mervane::module {

namespace {

using client::ClientError;
using client::ClientResult;
using client::EventBusClient;

// tp_alloc returns zeroed memory and runs no C++ constructors, so logging_client_new constructs
// `use` by hand and logging_client_dealloc destroys it by hand.
struct LoggingClientObject {
  PyObject_HEAD
  UseCounter use;
  EventBusClient* client;  // owned; null only while the object is being built
};

// ---- argument conversion -------------------------------------------------------------------------

// An int in 0..255; None gives `fallback`.
bool mask_argument(PyObject* value, const char* name, std::uint8_t fallback, std::uint8_t& out) {
  // Stored first, so an omitted argument (null) and an explicit None both leave with the fallback
  // in place.
  out = fallback;
  if (value == nullptr || value == Py_None) return true;
  std::uint16_t wide = 0;
  if (!to_u16(value, wide)) {
    prefix_type_error(name);
    return false;
  }
  // The value is read as 16 bits first, so this check is what stops 256 to 65535. Without it the
  // cast below would wrap: 300 would silently become the mask 44.
  if (wide > 255) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<std::uint8_t>(wide);
  return true;
}

// ---- results -------------------------------------------------------------------------------------

// The dict keys, created once (the module lives as long as the process).
enum Key : std::size_t {
  // Each enumerator is an index into kKeyNames, so both lists must keep the same order; kP999, for
  // example, stands where "p999_response_time_micros" does. kKeyCount has to remain last because
  // it sizes the array. A name missing from the list would still compile and leave a null pointer
  // at the end.
  kType, kTsMillis, kLevel, kPid, kWorkerId, kMessage, kRemote, kMethod, kUri, kVersion, kStatus, kSize,
  kDurationMicros, kUptimeSecs, kTotalRequests, kSuccessfulRequests, kFailedRequests, kRequestsPerSecond,
  kSuccessRate, kFailureRate, kAvgResponse, kMinResponse, kMaxResponse, kP50, kP95, kP99, kP999,
  kActiveConnections, kTotalConnections, kWorkerRestarts, kStatus2xx, kStatus3xx, kStatus4xx, kStatus5xx,
  kBacklog, kCpuPercent, kMemBytes, kErrorRate, kError4xx, kError5xx, kTopErrors, kWorkers, kCode, kCount, kId,
  kActive, kRestarts, kReqTotal, kRps, kKeyCount
};
constexpr std::array<const char*, kKeyCount> kKeyNames = {
    "type", "ts_millis", "level", "pid", "worker_id", "message", "remote", "method", "uri", "version", "status",
    "size", "duration_micros", "uptime_secs", "total_requests", "successful_requests", "failed_requests",
    "requests_per_second", "success_rate", "failure_rate", "avg_response_time_micros", "min_response_time_micros",
    "max_response_time_micros", "p50_response_time_micros", "p95_response_time_micros", "p99_response_time_micros",
    "p999_response_time_micros", "active_connections", "total_connections", "worker_restarts", "status_2xx",
    "status_3xx", "status_4xx", "status_5xx", "backlog", "cpu_percent", "mem_bytes", "error_rate", "error_4xx",
    "error_5xx", "top_errors", "workers", "code", "count", "id", "active", "restarts", "req_total", "rps"};
// Holds the key objects for all the dicts built below. logging_client_class calls make() before it
// readies the class, so no event can be converted before the keys exist.
DictKeys<kKeyCount> g_keys(kKeyNames);
using DictBuilder = module::DictBuilder<g_keys>;

// Interning lets successive events share one string object for the same type name. Returns a new
// reference, or null with an exception set.
PyObject* type_name(const char* name) { return PyUnicode_InternFromString(name); }

// Builds one dict per worker, in the order of `rows`. An empty vector gives an empty list, which
// event_dict keeps distinct from None for a report without worker data.
PyObject* worker_rows(const std::vector<PluginWorkerRow>& rows) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(rows.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    DictBuilder d;
    d.u64(kId, r.id).opt(kPid, r.pid).set(kActive, PyBool_FromLong(r.active)).u64(kRestarts, r.restarts);
    d.u64(kUptimeSecs, r.uptime_secs).u64(kReqTotal, r.req_total).f64(kRps, r.rps);
    d.f64(kSuccessRate, r.success_rate).f64(kErrorRate, r.error_rate).opt(kActiveConnections, r.active_connections);
    d.opt(kCpuPercent, r.cpu_percent).opt(kMemBytes, r.mem_bytes);
    PyObject* row = d.take();
    if (row == nullptr) {
      // The slots not yet filled are still null, which list deallocation tolerates; the rows
      // already stored are released with the list.
      Py_DECREF(list);
      return nullptr;
    }
    // Takes over the reference to `row`, so there is no Py_DECREF after it. It does not release an
    // old item, which is right only because each slot of this new list is filled once.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), row);
  }
  return list;
}

// Works like worker_rows: two errors give a list of two dicts, each with `code` and then `count`.
// Returns null with an exception set if the list or an item cannot be built.
PyObject* top_errors(const std::vector<PluginTopError>& errors) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(errors.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    PyObject* item = DictBuilder().text(kCode, errors[i].code).u64(kCount, errors[i].count).take();
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// Fields are added in the order in which the caller will see them, since a dict keeps insertion
// order; moving a call changes the visible key order. Results are not checked field by field: the
// outcome is what take() returns at the end of each branch. Runs Python API calls throughout, so
// the interpreter lock must be held.
PyObject* event_dict(const PluginEvent& event) {
  DictBuilder d;
  if (const auto* l = std::get_if<PluginLogEvent>(&event)) {
    d.set(kType, type_name("log")).u64(kTsMillis, l->ts_millis);
    // The length is passed explicitly, so the conversion does not depend on a terminating zero
    // after the level's text.
    d.set(kLevel, PyUnicode_FromStringAndSize(to_string(l->level).data(),
                                              static_cast<Py_ssize_t>(to_string(l->level).size())));
    d.u64(kPid, l->pid).opt(kWorkerId, l->worker_id).text(kMessage, l->message);
    return d.take();
  }
  if (const auto* a = std::get_if<PluginAccessEvent>(&event)) {
    d.set(kType, type_name("access")).u64(kTsMillis, a->ts_millis).text(kRemote, a->remote);
    d.text(kMethod, a->method).text(kUri, a->uri).text(kVersion, a->version).u64(kStatus, a->status);
    d.u64(kSize, a->size).u64(kDurationMicros, a->duration_micros);
    return d.take();
  }
  // Reached once the log and access cases are ruled out. A further alternative in PluginEvent
  // would need its own branch above, because std::get throws when the event holds something else.
  const auto& m = std::get<PluginMetricsEvent>(event);
  d.set(kType, type_name("metrics")).u64(kUptimeSecs, m.uptime_secs).u64(kTotalRequests, m.total_requests);
  d.u64(kSuccessfulRequests, m.successful_requests).u64(kFailedRequests, m.failed_requests);
  d.f64(kRequestsPerSecond, m.requests_per_second).f64(kSuccessRate, m.success_rate).f64(kFailureRate, m.failure_rate);
  d.u64(kAvgResponse, m.avg_response_time_micros).u64(kMinResponse, m.min_response_time_micros);
  d.u64(kMaxResponse, m.max_response_time_micros).opt(kP50, m.p50_response_time_micros);
  d.opt(kP95, m.p95_response_time_micros).opt(kP99, m.p99_response_time_micros).opt(kP999, m.p999_response_time_micros);
  d.u64(kActiveConnections, m.active_connections).u64(kTotalConnections, m.total_connections);
  d.u64(kWorkerRestarts, m.worker_restarts).u64(kStatus2xx, m.status_2xx).u64(kStatus3xx, m.status_3xx);
  d.u64(kStatus4xx, m.status_4xx).u64(kStatus5xx, m.status_5xx).opt(kBacklog, m.backlog);
  d.opt(kCpuPercent, m.cpu_percent).opt(kMemBytes, m.mem_bytes).opt(kErrorRate, m.error_rate);
  d.opt(kError4xx, m.error_4xx).opt(kError5xx, m.error_5xx);
  // A missing list becomes None and a present but empty one becomes [], so Python code can tell
  // "not reported" from "no errors". Both arms yield a new reference, hence Py_NewRef for None.
  d.set(kTopErrors, m.top_errors ? top_errors(*m.top_errors) : Py_NewRef(Py_None));
  d.set(kWorkers, m.workers ? worker_rows(*m.workers) : Py_NewRef(Py_None));
  return d.take();
}

// ---- the class -----------------------------------------------------------------------------------

PyObject* logging_client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The order must match both the format string and the pointers passed to the parser: one
  // required argument, then five optional ones after the bar.
  static const char* kKeywords[] = {"socket",          "auth_token",      "client_name", "filter_mask",
                                    "read_timeout_ms", "write_timeout_ms", nullptr};
  // The parser leaves the pointer of an omitted optional argument alone, so these must start as
  // null for the converters to recognise the omission.
  PyObject *socket = nullptr, *token = nullptr, *name = nullptr, *mask = nullptr, *read_ms = nullptr,
           *write_ms = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOOO:LoggingClient", const_cast<char**>(kKeywords), &socket,
                                   &token, &name, &mask, &read_ms, &write_ms)) {
    return nullptr;
  }
  client::EventBusClientOptions options;
  // Tested ahead of the general conversion so that None gets a message explaining why there is no
  // default.
  if (socket == Py_None) {
    PyErr_SetString(PyExc_TypeError,
                    "argument 'socket': the event bus has no default socket; pass the path the server's "
                    "plugin_socket names");
    return nullptr;
  }
  // The chain stops at the first failing conversion, so exactly one argument is reported, the
  // earliest in signature order. Afterwards `options` holds plain C++ values, which the code
  // running without the interpreter lock can use without touching Python objects.
  if (!text_argument(socket, "socket", options.socket) ||
      !optional_text_argument(token, "auth_token", options.auth_token) ||
      !optional_text_argument(name, "client_name", options.client_name) ||
      !mask_argument(mask, "filter_mask", kFilterAll, options.filter_mask) ||
      !optional_u64_argument(read_ms, "read_timeout_ms", options.read_timeout_ms) ||
      !optional_u64_argument(write_ms, "write_timeout_ms", options.write_timeout_ms)) {
    return nullptr;
  }
  options.interrupt_check = python_signal_raised;

  auto subscribed = without_gil<EventBusClient>([&] { return EventBusClient::subscribe(options); });
  // Must come before the check of `subscribed`: otherwise raise_client_error would run with the
  // handler's exception, such as KeyboardInterrupt, still pending.
  if (PyErr_Occurred()) return nullptr;  // a signal handler raised while the exchange waited
  if (!subscribed) return raise_client_error(subscribed.error());

  // The object is allocated only after the subscription succeeded, so a refused connection leaves
  // no half-built client behind.
  auto* self = reinterpret_cast<LoggingClientObject*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  // Has to precede the try block: the Py_DECREF in its handler runs logging_client_dealloc, which
  // destroys `use`. At that point `client` is still null from the zeroed allocation, and deleting
  // null does nothing.
  new (&self->use) UseCounter();
  // No C++ exception may travel through the interpreter's C frames, so a failure here is turned
  // into MemoryError.
  try {
    self->client = new EventBusClient(std::move(*subscribed));
  } catch (...) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  return reinterpret_cast<PyObject*>(self);
}

// Also serves an object whose construction failed halfway, provided `use` was constructed. The
// members go before tp_free, which returns the memory without running destructors.
void logging_client_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<LoggingClientObject*>(obj);
  delete self->client;  // closes the socket
  self->use.~UseCounter();
  Py_TYPE(obj)->tp_free(obj);
}

PyObject* logging_client_next_event(PyObject* obj, PyObject*) {
  auto* self = reinterpret_cast<LoggingClientObject*>(obj);
  // Taken while the interpreter lock is still held and kept until the method returns, so it covers
  // the whole wait. Two threads therefore cannot read from the same client at once. When it is
  // refused, the exception is already set.
  ExclusiveUse use(self->use);
  if (!use.ok()) return nullptr;
  auto event = without_gil<PluginEvent>([&] { return self->client->next_event(); });
  // As in the constructor, an exception from a signal handler takes precedence over the result of
  // the wait. An event that arrived together with it is dropped.
  if (PyErr_Occurred()) return nullptr;
  if (!event) return raise_client_error(event.error());
  // The lock is held again from here on, as building the dict requires.
  return event_dict(*event);
}

// The text before "--" in a doc string is what CPython exposes as the signature, so that layout
// must be kept. The null row ends the table.
PyMethodDef kMethods[] = {
    {"next_event", logging_client_next_event, METH_NOARGS,
     "next_event($self, /)\n--\n\nWaits for the next event and returns it as a dict."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject g_type;

}  // namespace

// The keys come first: if they cannot be created, the class is not handed out, and so no client
// exists whose next_event would need them.
PyObject* logging_client_class() {
  if (!g_keys.make()) return nullptr;
  return ready_class(g_type, "mervane._mervane.LoggingClient", sizeof(LoggingClientObject), logging_client_dealloc,
                     "LoggingClient(socket, auth_token=None, client_name=None, filter_mask=None, "
                     "read_timeout_ms=None, write_timeout_ms=None)\n--\n\n",
                     [](PyTypeObject& t) {
                       t.tp_new = logging_client_new;
                       t.tp_methods = kMethods;
                     });
}

}  // namespace mervane::module
