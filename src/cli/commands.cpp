/*
 * Turns the parse matches of one command line into a typed record that the caller can dispatch on.
 * commands_from_matches detaches the chosen subcommand from the matches, picks a read function by
 * its name, and wraps the resulting record in the Commands variant; for `config` the same step
 * repeats one level deeper. The read functions share a Reader, which moves values out by argument
 * id and remembers the first missing one. Reading therefore empties the matches, so a conversion
 * can be done only once per parse.
 */
#include "cli/commands.hpp"

#include <cstdio>
#include <cstdlib>

namespace mervane::cli {

namespace {

// Typed reads: each moves the value of `id` out of the matches. A value of another type than the
// definition gives is a programming fault that no command line can reach.
class Reader {
 public:
  // Holds a reference, not a copy, so the matches must outlive the reader.
  explicit Reader(Matches& m) : m_(m) {}

  // An id that is absent gives nullopt and is no error here; the callers decide whether that
  // matters. The entry is erased once read, so a second take of the same id also gives nullopt.
  template <class T>
  std::optional<T> take(std::string_view id) {
    auto it = m_.values.find(id);
    if (it == m_.values.end()) return std::nullopt;
    // The match on T is exact and nothing is widened: a value stored as std::uint16_t and read as
    // std::uint32_t ends in the abort below.
    T* v = std::get_if<T>(&it->second);
    if (v == nullptr) {
      // A string_view need not end in a null byte, so its length is passed as the precision, which
      // printf expects as an int.
      std::fprintf(stderr, "internal error: argument '%.*s' read with the wrong type\n",
                   static_cast<int>(id.size()), id.data());
      std::abort();
    }
    // The value must be moved out before the erase, because v points into the map entry that the
    // erase destroys.
    T out = std::move(*v);
    m_.values.erase(it);
    return out;
  }

  // A flag or a required value: missing means the definitions and this reader disagree.
  template <class T>
  bool required(std::string_view id, T& into) {
    // T is deduced from the destination, so the type of the record's field selects the variant
    // alternative. Changing a field's type means changing the kind of its argument too.
    auto v = take<T>(id);
    if (!v) {
      // Only the first missing id is kept; later reads still run but do not replace it. The
      // destination keeps its earlier value.
      if (!error_) error_ = UsageErrorText{"the following required argument was not provided: " + std::string(id)};
      return false;
    }
    into = std::move(*v);
    return true;
  }

  // An absent value resets the destination to nullopt and records no error, so the record can tell
  // "not given" from any given value.
  template <class T>
  void optional(std::string_view id, std::optional<T>& into) {
    into = take<T>(id);
  }

  // An option that was never given yields an empty list, not an error.
  void list(std::string_view id, std::vector<std::string>& into) {
    into = take<std::vector<std::string>>(id).value_or(std::vector<std::string>{});
  }

  // Which error ended the reads first, if any.
  std::optional<UsageErrorText>& error() { return error_; }

 private:
  Matches& m_;
  std::optional<UsageErrorText> error_;
};

using S = std::string;
using U16 = std::uint16_t;
using U32 = std::uint32_t;
using U64 = std::uint64_t;

// Flags go through required, so the matches must hold a bool for each one, false when it was not
// given. Options without a default go through optional and stay empty.
std::expected<RunArgs, UsageErrorText> read_run(Matches& m) {
  Reader r(m);
  RunArgs a;
  r.optional<S>("app", a.app);
  r.optional<S>("app_module", a.app_module);
  r.optional<S>("app_callable", a.app_callable);
  r.optional<S>("host", a.host);
  r.optional<U16>("port", a.port);
  r.optional<U32>("backlog", a.backlog);
  r.optional<S>("protocol", a.protocol);
  r.required("h2c", a.h2c);
  r.required("no_h2c", a.no_h2c);
  r.required("strict_http", a.strict_http);
  r.required("no_strict_http", a.no_strict_http);
  r.optional<U64>("workers", a.workers);
  r.optional<S>("worker_class", a.worker_class);
  r.optional<U32>("worker_id", a.worker_id);
  r.optional<U64>("timeout", a.timeout);
  r.optional<U64>("max_requests", a.max_requests);
  r.optional<U64>("max_requests_jitter", a.max_requests_jitter);
  r.optional<U64>("buffer_size", a.buffer_size);
  r.optional<U64>("keepalive", a.keepalive);
  r.optional<U64>("max_connections", a.max_connections);
  r.optional<U64>("sync_handler_threads", a.sync_handler_threads);
  r.optional<U64>("sync_conn_queue_capacity", a.sync_conn_queue_capacity);
  r.optional<U64>("async_worker_threads", a.async_worker_threads);
  r.optional<U64>("async_max_blocking_threads", a.async_max_blocking_threads);
  r.list("pythonpath", a.pythonpath);
  r.optional<S>("asgi_event_loop", a.asgi_event_loop);
  r.required("asgi_event_loop_fallback", a.asgi_event_loop_fallback);
  r.required("no_asgi_event_loop_fallback", a.no_asgi_event_loop_fallback);
  r.optional<U64>("asgi_submit_timeout_ms", a.asgi_submit_timeout_ms);
  r.optional<S>("asgi_scheduler", a.asgi_scheduler);
  r.optional<U64>("asgi_max_inflight", a.asgi_max_inflight);
  r.optional<U64>("asgi_send_pool_size", a.asgi_send_pool_size);
  r.required("worker_mode", a.worker_mode);
  r.optional<S>("config", a.config);
  r.required("log_stdout", a.log_stdout);
  r.required("no_log_stdout", a.no_log_stdout);
  r.optional<S>("log_level", a.log_level);
  r.optional<S>("access_log_format", a.access_log_format);
  r.optional<S>("access_log", a.access_log);
  r.optional<S>("error_log", a.error_log);
  r.optional<S>("plugin_socket", a.plugin_socket);
  r.optional<S>("plugin_auth_token", a.plugin_auth_token);
  r.optional<S>("plugin_drop_policy", a.plugin_drop_policy);
  r.optional<U64>("plugin_max_lagged_events", a.plugin_max_lagged_events);
  r.optional<U64>("plugin_write_timeout_ms", a.plugin_write_timeout_ms);
  r.optional<U64>("plugin_bus_capacity", a.plugin_bus_capacity);
  r.optional<U64>("plugin_max_clients", a.plugin_max_clients);
  r.optional<U64>("plugin_subscribe_timeout_ms", a.plugin_subscribe_timeout_ms);
  r.optional<U64>("plugin_auth_fail_window_secs", a.plugin_auth_fail_window_secs);
  r.optional<U64>("plugin_auth_fail_max_attempts", a.plugin_auth_fail_max_attempts);
  r.optional<S>("plugin_acl_mode", a.plugin_acl_mode);
  r.optional<U32>("plugin_socket_mode", a.plugin_socket_mode);
  r.optional<U64>("metrics_interval_ms", a.metrics_interval_ms);
  r.required("metrics_workers_enabled", a.metrics_workers_enabled);
  r.required("no_metrics_workers_enabled", a.no_metrics_workers_enabled);
  r.required("metrics_os_enabled", a.metrics_os_enabled);
  r.required("no_metrics_os_enabled", a.no_metrics_os_enabled);
  r.required("metrics_percentiles_enabled", a.metrics_percentiles_enabled);
  r.required("no_metrics_percentiles_enabled", a.no_metrics_percentiles_enabled);
  r.optional<U64>("metrics_top_errors_limit", a.metrics_top_errors_limit);
  r.optional<S>("control_socket", a.control_socket);
  r.optional<S>("control_auth_token", a.control_auth_token);
  r.optional<S>("control_acl_mode", a.control_acl_mode);
  r.optional<U32>("control_socket_mode", a.control_socket_mode);
  r.required("ssl_enabled", a.ssl_enabled);
  r.required("no_ssl_enabled", a.no_ssl_enabled);
  r.optional<S>("ssl_certfile", a.ssl_certfile);
  r.optional<S>("ssl_keyfile", a.ssl_keyfile);
  r.required("daemon", a.daemon);
  r.optional<S>("pid", a.pid);
  r.optional<U32>("daemon_child", a.daemon_child);
  // One check after all reads is enough, since the reader keeps its first error. A partly filled
  // record is never returned.
  if (r.error()) return std::unexpected(*r.error());
  return a;
}

// A metrics switch from its two flags: the negative form wins, then the positive, else the default.
bool switch_value(Reader& r, std::string_view positive, std::string_view negative, bool fallback) {
  // Both flags are read before either is judged, so a missing one is recorded whatever the other
  // says. Given both flags, the result is false; given neither, it is the fallback.
  bool pos = false;
  bool neg = false;
  r.required(positive, pos);
  r.required(negative, neg);
  if (neg) return false;
  if (pos) return true;
  return fallback;
}

// Options read with required here rely on a default or a mandatory argument in the definitions;
// without a value in the matches the whole record is refused.
std::expected<LoggerDaemonArgs, UsageErrorText> read_logger_daemon(Matches& m) {
  Reader r(m);
  LoggerDaemonArgs a;
  r.required("socket", a.socket);
  r.optional<S>("access_log", a.access_log);
  r.optional<S>("error_log", a.error_log);
  r.required("access_log_format", a.access_log_format);
  r.required("log_stdout", a.log_stdout);
  r.optional<S>("plugin_socket", a.plugin_socket);
  r.optional<S>("plugin_auth_token", a.plugin_auth_token);
  r.required("plugin_drop_policy", a.plugin_drop_policy);
  r.required("plugin_max_lagged_events", a.plugin_max_lagged_events);
  r.required("plugin_write_timeout_ms", a.plugin_write_timeout_ms);
  r.required("plugin_bus_capacity", a.plugin_bus_capacity);
  r.required("plugin_max_clients", a.plugin_max_clients);
  r.required("plugin_subscribe_timeout_ms", a.plugin_subscribe_timeout_ms);
  r.required("plugin_auth_fail_window_secs", a.plugin_auth_fail_window_secs);
  r.required("plugin_auth_fail_max_attempts", a.plugin_auth_fail_max_attempts);
  r.required("plugin_acl_mode", a.plugin_acl_mode);
  r.required("plugin_socket_mode", a.plugin_socket_mode);
  r.required("metrics_interval_ms", a.metrics_interval_ms);
  // With no metrics flags given, the workers switch ends up on, while the os and percentiles
  // switches end up off.
  a.metrics_workers_enabled = switch_value(r, "metrics_workers_enabled", "no_metrics_workers_enabled", true);
  a.metrics_os_enabled = switch_value(r, "metrics_os_enabled", "no_metrics_os_enabled", false);
  a.metrics_percentiles_enabled =
      switch_value(r, "metrics_percentiles_enabled", "no_metrics_percentiles_enabled", false);
  r.required("metrics_top_errors_limit", a.metrics_top_errors_limit);
  r.required("secrets_stdin", a.secrets_stdin);
  if (r.error()) return std::unexpected(*r.error());
  return a;
}

// Shared by the records that have an optional pid and a single flag. The member pointer names the
// bool that receives the flag's value.
template <class Rec>
std::expected<Rec, UsageErrorText> read_pid_record(Matches& m, std::string_view flag, bool Rec::*field) {
  Reader r(m);
  Rec a;
  r.optional<S>("pid", a.pid);
  r.required(flag, a.*field);
  if (r.error()) return std::unexpected(*r.error());
  return a;
}

// Rec needs a std::string member named config, and the matches must hold a value for it.
template <class Rec>
std::expected<Rec, UsageErrorText> read_config_path(Matches& m) {
  Reader r(m);
  Rec a;
  r.required("config", a.config);
  if (r.error()) return std::unexpected(*r.error());
  return a;
}

std::expected<InitArgs, UsageErrorText> read_init(Matches& m) {
  Reader r(m);
  InitArgs a;
  r.required("project_type", a.project_type);
  r.required("output", a.output);
  r.required("force", a.force);
  if (r.error()) return std::unexpected(*r.error());
  return a;
}

// One command record as the variant `V` that holds it.
template <class V, class T>
std::expected<V, UsageErrorText> wrap(std::expected<T, UsageErrorText> r) {
  // The error passes through unchanged, so callers see the message of the innermost read.
  if (!r) return std::unexpected(std::move(r.error()));
  return V{std::move(*r)};
}

// Each use copies this into the returned error, so the constant stays intact.
const UsageErrorText kMissingSubcommand{"a subcommand is required but one was not provided"};

UsageErrorText unrecognised(const std::string& name) {
  return UsageErrorText{"the subcommand '" + name + "' wasn't recognized"};
}

}  // namespace

// Takes the subcommand out of the matches, so a second call on the same object reports a missing
// subcommand.
std::expected<ConfigCommands, UsageErrorText> config_commands_from_matches(Matches& matches) {
  if (!matches.subcommand) return std::unexpected(kMissingSubcommand);
  std::string name = std::move(matches.subcommand_name);
  // The local pointer keeps the nested matches alive while the record is read from them.
  std::unique_ptr<Matches> sub = std::move(matches.subcommand);
  if (name == "show") return wrap<ConfigCommands>(read_config_path<ConfigShow>(*sub));
  if (name == "validate") return wrap<ConfigCommands>(read_config_path<ConfigValidate>(*sub));
  return std::unexpected(unrecognised(name));
}

// Names are compared exactly, including case. A subcommand added to the definitions needs a branch
// here, or it ends as unrecognised.
std::expected<Commands, UsageErrorText> commands_from_matches(Matches& matches) {
  if (!matches.subcommand) return std::unexpected(kMissingSubcommand);
  std::string name = std::move(matches.subcommand_name);
  std::unique_ptr<Matches> sub = std::move(matches.subcommand);
  Matches& m = *sub;
  if (name == "run") return wrap<Commands>(read_run(m));
  if (name == "init") return wrap<Commands>(read_init(m));
  // For `config show`, the outer name is "config" and m carries "show" as its own subcommand. The
  // result is a Commands holding a ConfigCommands holding a ConfigShow.
  if (name == "config") return wrap<Commands>(config_commands_from_matches(m));
  // The id and the member pointer must be changed together: the compiler cannot notice an id that
  // belongs to another flag.
  if (name == "status") return wrap<Commands>(read_pid_record<StatusArgs>(m, "verbose", &StatusArgs::verbose));
  if (name == "restart") return wrap<Commands>(read_pid_record<RestartArgs>(m, "graceful", &RestartArgs::graceful));
  if (name == "stop") return wrap<Commands>(read_pid_record<StopArgs>(m, "force", &StopArgs::force));
  if (name == "check") return wrap<Commands>(read_config_path<CheckArgs>(m));
  if (name == "logger-daemon") return wrap<Commands>(read_logger_daemon(m));
  return std::unexpected(unrecognised(name));
}

}  // namespace mervane::cli
