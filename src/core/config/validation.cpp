/*
 * Judges a ServerConfig by running plain if-rules over its fields, from host and port to tokens
 * and socket modes. The small helpers above the public functions either answer a yes/no question
 * about a text or path, or add a message to a ValidationReport that they share by reference.
 * validate_config drives them in a fixed order, which is also the order of the messages, and turns
 * the collected errors into one failure at the end. The configuration is never changed:
 * lower-cased or upper-cased texts are local copies used for comparing.
 */
#include "core/config/validation.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <variant>

#include "core/config/config_keys.hpp"
#include "core/text.hpp"

namespace mervane {

namespace {

using std::to_string;

// A text of nothing but whitespace counts as blank, just like the empty text.
bool blank(std::string_view s) { return trim_unicode(s).empty(); }

// File status following links; any failure (missing, permission denied, broken link) counts as
// "does not exist".
bool stat_path(const std::string& p, struct stat* st) { return ::stat(p.c_str(), st) == 0; }
bool path_exists(const std::string& p) {
  struct stat st;
  return stat_path(p, &st);
}

// Four decimal numbers 0..255 joined by dots, no leading zeros.
bool is_ipv4(std::string_view s) {
  // The dot after a part is consumed at the end of the loop, so "1.2.3." starts a fourth part of
  // length 0 and is refused.
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    unsigned value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      // Checked after every digit, so a long run of digits is refused before `value` can overflow:
      // "256" goes 2, 25, 256 and stops there.
      if (value > 255) return false;
      ++i;
    }
    std::size_t len = i - start;
    // A lone "0" is a valid part, while "01" and "00" are not.
    if (len == 0 || (len > 1 && s[start] == '0')) return false;
    ++parts;
    if (i == s.size()) return parts == 4;
    // A dot after the fourth part is refused here, so "1.2.3.4.5" never reaches a fifth.
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
}

// An IPv6 address in its standard text form: no brackets, no zone.
bool is_ipv6(std::string_view s) {
  // 45 characters is the longest standard text form, an address ending in dotted IPv4 notation.
  // The text is copied below because inet_pton needs a terminating NUL, which a string_view does
  // not promise.
  if (s.empty() || s.size() > 45) return false;
  std::string z(s);
  in6_addr a;
  return ::inet_pton(AF_INET6, z.c_str(), &a) == 1;
}

bool is_port(std::string_view s) {
  // Five digits at most keep `v` at 99999 or less, so it cannot overflow before the range test.
  // Port 0 and leading zeros are accepted: "0" and "00080" both pass, "65536" does not.
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v <= 65535;
}

// "a.b.c.d:port" or "[v6]:port" (a numeric scope id is allowed inside the brackets).
bool is_socket_address(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    std::size_t close = s.find(']');
    // At least one character must follow the bracket and it must be the colon; this also makes the
    // substr at close + 2 valid. With "[::1]:" the port text is empty and is_port refuses it.
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    std::string_view inner = s.substr(1, close - 1);
    std::size_t pct = inner.find('%');
    if (pct != std::string_view::npos) {
      std::string_view scope = inner.substr(pct + 1);
      // Ten digits are enough for any 32-bit scope id and always fit the 64-bit `v`, so the range
      // test after the loop sees the true value.
      if (scope.empty() || scope.size() > 10) return false;
      std::uint64_t v = 0;
      for (char c : scope) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (v > 0xffffffffu) return false;
      // The scope is cut off because is_ipv6 takes no zone: "[fe80::1%2]:8000" is judged as
      // address "fe80::1", scope 2 and port "8000".
      inner = inner.substr(0, pct);
    }
    return is_ipv6(inner) && is_port(s.substr(close + 2));
  }
  // Splitting at the last colon leaves any earlier colon in the address part, where is_ipv4
  // refuses it.
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  return is_ipv4(s.substr(0, colon)) && is_port(s.substr(colon + 1));
}

// Shorthand for adding errors (e) and warnings (w) to a report owned by the caller, which must
// outlive this object. Adding an error stops nothing; later rules still run.
struct Rules {
  ValidationReport& r;
  void e(std::string m) { r.errors.push_back(std::move(m)); }
  void w(std::string m) { r.warnings.push_back(std::move(m)); }
};

// Zero is an error, a value above `bound` only a warning, and `bound` itself passes: with a bound
// of 512, 512 is silent and 513 warns.
void check_count(Rules& x, std::uint64_t v, std::uint64_t bound, std::string_view key) {
  std::string k(key);
  if (v == 0)
    x.e(k + " must be greater than 0");
  else if (v > bound)
    x.w(k + " (" + to_string(v) + ") is very high");
}

// Compares without regard to case, so "Same_User" passes; the message shows the lower-cased text.
void check_acl(Rules& x, const std::string& value, std::string_view key) {
  std::string lower = unicode_lower(value);
  if (lower != "off" && lower != "same_user")
    x.e("invalid " + std::string(key) + " '" + lower + "', expected 'off' or 'same_user'");
}

// The limits are octal: 0777 is 511 in decimal, so the default 0660 (432) lies inside. Mode 0 is
// refused, as are bits above the permission bits, such as setuid.
void check_mode(Rules& x, std::uint32_t mode, std::string_view key) {
  if (mode < 1 || mode > 0777)
    x.e(std::string(key) + " must be a valid Unix permission (0o001..0o777)");
}

// An unset token has nothing to check. The two rules are independent, so a blank token without a
// socket yields both messages. They name only the keys, which keeps the token itself out of error
// text.
void check_token(Rules& x, const std::optional<std::string>& token, const std::optional<std::string>& socket,
                 std::string_view token_key, std::string_view socket_key) {
  if (!token) return;
  if (blank(*token)) x.e(std::string(token_key) + " cannot be empty");
  if (!socket)
    x.w(std::string(token_key) + " is set but " + std::string(socket_key) + " is not configured");
}

// Unset is allowed. A blank value stops at its own error, so the path rule runs only on a real
// path.
void check_socket(Rules& x, const std::optional<std::string>& socket, std::string_view key) {
  if (!socket) return;
  if (blank(*socket))
    x.e(std::string(key) + " cannot be empty");
  else
    check_writable_path(*socket, key, x.r);
}

// Paths and values reach files, sockets and child command lines as C strings, where a NUL would
// silently cut them short: such a value is refused instead of being used truncated.
void check_nul_characters(Rules& x, const ServerConfig& c) {
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  // Walks the key table instead of naming fields, so a string setting added to kConfigKeys is
  // covered without a change here.
  for (const ConfigKey& key : kConfigKeys) {
    const bool found = std::visit(
        [&](auto member) {
          const auto& field = c.*member;
          using T = std::decay_t<decltype(field)>;
          // The branches are chosen at compile time, because has_nul would not compile for
          // numbers, booleans or enumerations. A field type that holds text in some other form
          // would fall through to false and needs a branch of its own.
          if constexpr (std::is_same_v<T, std::string>) return has_nul(field);
          else if constexpr (std::is_same_v<T, std::optional<std::string>>) return field && has_nul(*field);
          else if constexpr (std::is_same_v<T, std::vector<std::string>>) return std::ranges::any_of(field, has_nul);
          else return false;
        },
        key.field);
    // Names only the key, never the value, which may be a secret.
    if (found) x.e(std::string(key.name) + " contains a NUL character");
  }
}

}  // namespace

// For "/var/log/app/" the trailing slash is dropped and "/var/log" is looked up. A missing parent
// only warns, while the mode test below applies just to a path that already exists.
void check_writable_path(std::string_view path, std::string_view label, ValidationReport& report) {
  // The parent is everything before the last component; trailing separators do not count as
  // components. A root or an empty path has none; a bare file name has the working directory.
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (!p.empty() && p != "/") {
    std::size_t slash = p.rfind('/');
    if (slash != std::string_view::npos) {
      std::string_view parent = p.substr(0, slash);
      while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
      // "/a.log" has its only slash at position 0, which leaves an empty parent: that means the
      // root.
      if (parent.empty()) parent = "/";
      if (!path_exists(std::string(parent)))
        report.warnings.push_back(std::string(label) + " parent directory does not exist: " + std::string(parent));
    }
  }
  struct stat st;
  // Any one of the owner, group or other write bits is enough: 0444 is refused, 0200 passes. This
  // looks at the mode alone, not at whether this process may write.
  if (stat_path(std::string(path), &st) && (st.st_mode & 0222) == 0)
    report.errors.push_back(std::string(label) + " is read-only: " + std::string(path));
}

void validate_ssl(const ServerConfig& c, ValidationReport& report) {
  Rules x{report};
  if (c.ssl_enabled) {
    if (!c.ssl_certfile) x.e("ssl_certfile must be set when SSL is enabled");
    if (!c.ssl_keyfile) x.e("ssl_keyfile must be set when SSL is enabled");
    // Existence is tested only for a path that is set, so an unset file gives just the "must be
    // set" error.
    if (c.ssl_certfile && !path_exists(*c.ssl_certfile)) x.e("ssl_certfile does not exist: " + *c.ssl_certfile);
    if (c.ssl_keyfile && !path_exists(*c.ssl_keyfile)) x.e("ssl_keyfile does not exist: " + *c.ssl_keyfile);
  } else if (c.ssl_certfile || c.ssl_keyfile) {
    x.w("SSL certificate/key files are set but SSL is not enabled");
  }
}

void validate_compatibility(const ServerConfig& c, ValidationReport& report) {
  Rules x{report};
  bool sync = c.worker_class == WorkerClass::Sync;
  bool wsgi = c.protocol == ProtocolType::Wsgi;
  // These two rules leave ASGI with async and WSGI with sync as the accepted pairs. With the H2C
  // rules below, H2C passes only for ASGI with async; H2C on the default pair yields two errors.
  if (!wsgi && sync) x.e("ASGI Interface requires async worker class");
  if (wsgi && !sync) x.e("WSGI Interface requires sync worker class");
  if (c.h2c_enabled && sync) x.e("H2C requires async worker class");
  if (c.h2c_enabled && wsgi) x.e("H2C is currently supported only with ASGI protocol");
}

Result<ValidationReport> validate_config(const ServerConfig& c) {
  ValidationReport report;
  Rules x{report};

  if (c.host.empty())
    x.e("host cannot be empty");
  else if (!is_ipv4(c.host) && !is_ipv6(c.host) && c.host != "localhost")
    x.w("host '" + c.host + "' is not a valid IP address");

  if (c.port == 0)
    x.e("port must be greater than 0");
  else if (c.port < 1024)
    x.w("port " + to_string(c.port) + " requires root privileges on Unix systems");

  if (c.backlog == 0)
    x.e("backlog must be greater than 0");
  else if (c.backlog > 65535)
    x.w("backlog is very large, may cause issues");

  // Runs even when the host or port rule failed: the bind address is judged as a whole.
  std::string bind = c.host + ":" + to_string(c.port);
  if (!is_socket_address(bind)) x.e("invalid bind address: " + bind);

  // With `workers` unset this is the usable CPU count, so the result can differ between machines
  // for the same configuration.
  std::uint64_t workers = resolved_worker_count(c);
  if (workers == 0)
    x.e("worker count must be greater than 0");
  else if (workers > kHighWorkerCount)
    x.w("very high worker count (" + to_string(workers) + "), may cause resource exhaustion");

  if (c.worker_timeout == 0)
    x.e("worker_timeout must be greater than 0");
  else if (c.worker_timeout > 300)
    x.w("worker_timeout is very long (" + to_string(c.worker_timeout) + "s)");

  if (c.max_requests) {
    if (*c.max_requests == 0)
      x.e("max_requests must be greater than 0 if set");
    else if (*c.max_requests < 100)
      x.w("max_requests is very low, workers will restart frequently");
    // Jitter equal to max_requests is allowed; only a larger one is refused.
    if (c.max_requests_jitter && *c.max_requests_jitter > *c.max_requests)
      x.e("max_requests_jitter cannot be greater than max_requests");
  } else if (c.max_requests_jitter) {
    x.w("max_requests_jitter is set but max_requests is not");
  }

  // Only U+0020 counts as a space here: a tab is left to the import to refuse.
  if (c.app_module.empty())
    x.e("app_module cannot be empty");
  else if (c.app_module.find(' ') != std::string::npos)
    x.e("app_module cannot contain spaces");
  if (c.app_callable.empty())
    x.e("app_callable cannot be empty");
  else if (c.app_callable.find(' ') != std::string::npos)
    x.e("app_callable cannot contain spaces");

  // A missing entry only warns, so it does not refuse the configuration.
  for (const std::string& entry : c.pythonpath)
    if (!path_exists(entry)) x.w("pythonpath entry does not exist: " + entry);

  // "UVLOOP" passes, but the configuration keeps that spelling, so code reading the field later
  // must not rely on lower case.
  std::string loop = unicode_lower(c.asgi_event_loop);
  if (loop != "asyncio" && loop != "uvloop") x.e("asgi_event_loop must be one of: asyncio, uvloop");
  std::string scheduler = unicode_lower(c.asgi_scheduler);
  if (scheduler != "task" && scheduler != "callback") x.e("asgi_scheduler must be one of: task, callback");
  if (c.asgi_submit_timeout_ms == 0) x.e("asgi_submit_timeout_ms must be greater than 0");
  check_count(x, c.asgi_max_inflight, 1000000, "asgi_max_inflight");
  check_count(x, c.asgi_send_pool_size, 1000000, "asgi_send_pool_size");

  if (c.buffer_size == 0)
    x.e("buffer_size must be greater than 0");
  else if (c.buffer_size < 1024)
    x.w("buffer_size (" + to_string(c.buffer_size) + ") is very small");
  else if (c.buffer_size > 1048576)
    x.w("buffer_size (" + to_string(c.buffer_size) + ") is very large");

  // Zero passes without a message here, unlike worker_timeout.
  if (c.keepalive_timeout > 300)
    x.w("keepalive_timeout is very long (" + to_string(c.keepalive_timeout) + "s)");

  check_count(x, c.max_connections, 100000, "max_connections");
  check_count(x, c.sync_handler_threads, 512, "sync_handler_threads");
  check_count(x, c.sync_conn_queue_capacity, 1000000, "sync_conn_queue_capacity");
  check_count(x, c.async_worker_threads, 256, "async_worker_threads");
  check_count(x, c.async_max_blocking_threads, 10000, "async_max_blocking_threads");

  // Guards the division below, which is reached even after the zero-worker error. Max_connections
  // of 100000 passes its own limit, yet with 4 workers gives 25000 each and warns.
  if (workers >= 1) {
    std::uint64_t per_worker = c.max_connections / workers;
    if (per_worker > 10000)
      x.w("very high connections per worker (" + to_string(per_worker) + "), may cause performance issues");
  }

  // parse_log_level turns an unknown text into Info without complaint, so this rule is what
  // reports a misspelt level.
  std::string level = unicode_upper(c.log_level);
  if (level != "TRACE" && level != "DEBUG" && level != "INFO" && level != "WARN" && level != "ERROR")
    x.e("invalid log_level '" + c.log_level + "', must be one of: TRACE, DEBUG, INFO, WARN, ERROR");

  if (c.access_log) check_writable_path(*c.access_log, "access_log", report);
  if (c.error_log) check_writable_path(*c.error_log, "error_log", report);
  check_socket(x, c.plugin_socket, "plugin_socket");
  check_token(x, c.plugin_auth_token, c.plugin_socket, "plugin_auth_token", "plugin_socket");

  std::string policy = unicode_lower(c.plugin_drop_policy);
  if (policy != "drop_oldest" && policy != "disconnect")
    x.e("invalid plugin_drop_policy '" + policy + "', expected 'drop_oldest' or 'disconnect'");

  if (c.plugin_max_lagged_events == 0) x.e("plugin_max_lagged_events must be greater than 0");
  if (c.plugin_write_timeout_ms == 0) x.e("plugin_write_timeout_ms must be greater than 0");
  if (c.plugin_bus_capacity == 0) x.e("plugin_bus_capacity must be greater than 0");
  // Not an else branch: a capacity of 0 adds this warning too, but the error beside it means the
  // warnings are dropped.
  if (c.plugin_bus_capacity < 128) x.w("plugin_bus_capacity is low; slow plugins may drop too many events");
  if (c.plugin_max_clients == 0) x.e("plugin_max_clients must be greater than 0");
  if (c.plugin_subscribe_timeout_ms == 0) x.e("plugin_subscribe_timeout_ms must be greater than 0");
  if (c.plugin_auth_fail_window_secs == 0) x.e("plugin_auth_fail_window_secs must be greater than 0");
  if (c.plugin_auth_fail_max_attempts == 0) x.e("plugin_auth_fail_max_attempts must be greater than 0");
  check_acl(x, c.plugin_acl_mode, "plugin_acl_mode");
  check_mode(x, c.plugin_socket_mode, "plugin_socket_mode");

  if (c.metrics_interval_ms == 0)
    x.e("metrics_interval_ms must be greater than 0");
  else if (c.metrics_interval_ms < 200)
    x.w("metrics_interval_ms is very low; may increase overhead");
  if (c.metrics_top_errors_limit == 0) x.e("metrics_top_errors_limit must be greater than 0");

  check_socket(x, c.control_socket, "control_socket");
  check_token(x, c.control_auth_token, c.control_socket, "control_auth_token", "control_socket");
  check_acl(x, c.control_acl_mode, "control_acl_mode");
  check_mode(x, c.control_socket_mode, "control_socket_mode");

  validate_ssl(c, report);
  validate_compatibility(c, report);
  // Runs last, so its errors end the joined text.
  check_nul_characters(x, c);

  if (!report.errors.empty()) {
    std::string joined;
    for (const std::string& m : report.errors) {
      // The separator goes before every message but the first, giving "a; b" with none trailing.
      if (!joined.empty()) joined += "; ";
      joined += m;
    }
    return fail(ServerError::invalid_config(std::move(joined)));
  }
  return report;
}

// Passes the error on unchanged; on success the warnings are lost, so a caller that wants to show
// them needs validate_config.
Result<void> ensure_valid_config(const ServerConfig& config) {
  auto r = validate_config(config);
  if (!r) return fail(std::move(r.error()));
  return {};
}

}  // namespace mervane
