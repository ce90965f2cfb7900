// ServerError: the one error type of the server core.
//
// Fallible operations return std::expected<T, ServerError> (alias Result<T>); nothing in the server
// relies on C++ exceptions crossing a module boundary. Each variant has a fixed display text
// (to_string) and a structural debug form (debug) that the `run` command prints when a server
// run fails. Values are cheap to move and hold at most two owned strings, besides the traceback of
// a Python error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace mervane {

class ServerError {
 public:
  // The variants, in their fixed order (the order is part of the error's identity).
  enum class Kind : std::uint8_t {
    IoError,
    HttpParseError,
    InvalidHttpMethod,
    InvalidHttpVersion,
    MissingHeader,
    InvalidHeaderValue,
    PayloadTooLarge,
    PythonError,
    PythonAppNotFound,
    PythonImportError,
    WsgiInterfaceError,
    PythonTypeError,
    ConfigError,
    InvalidWorkerClass,
    InvalidConfig,
    RuntimeError,
    WorkerPanicError,
    BindError,
    WorkerStartError,
    RequestTimeout,
    WorkerTimeout,
    ConnectionError,
    MaxConnectionsReached,
    AsgiInterfaceError,
    AsgiProtocolError,
    AsgiApplicationError,
    AsgiTimeout,
    SerializationError,
    TomlError,
    InternalError,
    Custom,
  };
  static constexpr int kVariantCount = 31;

  // --- constructors, one per variant -------------------------------------------------------
  // An operating-system error: displays as "IO error: {description} (os error {errno})".
  static ServerError io_error(int os_errno);
  static ServerError io_error(const std::error_code& ec);
  // An I/O error without an error number: displays its own message.
  static ServerError io_error_message(std::string message);
  static ServerError http_parse_error(std::string reason);
  // A request refused with a status more precise than 400 (414, 431, 501); displays exactly as
  // the plain form, the status is only what the response reports.
  static ServerError http_parse_error(std::string reason, std::uint16_t status);
  static ServerError invalid_http_method(std::string method);
  static ServerError invalid_http_version(std::string version);
  static ServerError missing_header(std::string header);
  static ServerError invalid_header_value(std::string reason);
  static ServerError payload_too_large(std::uint64_t limit);
  static ServerError python_error(std::string message);
  static ServerError python_app_not_found(std::string module, std::string callable);
  static ServerError python_import_error(std::string reason);
  static ServerError wsgi_interface_error();
  static ServerError python_type_error(std::string reason);
  static ServerError config_error(std::string reason);
  static ServerError invalid_worker_class(std::string cls);
  static ServerError invalid_config(std::string reason);
  static ServerError runtime_error(std::string reason);
  static ServerError worker_panic(std::uint32_t worker_id, std::string message);
  static ServerError bind_error(std::string address, std::string reason);
  static ServerError worker_start_error(std::string reason);
  static ServerError request_timeout(std::uint64_t seconds);
  static ServerError worker_timeout(std::uint32_t worker_id);
  static ServerError connection_error(std::string reason);
  static ServerError max_connections_reached(std::uint64_t limit);
  static ServerError asgi_interface_error();
  static ServerError asgi_protocol_error(std::string reason);
  static ServerError asgi_application_error(std::string reason);
  static ServerError asgi_timeout(std::uint64_t seconds);
  // A JSON error; line and column are shown only when known (non-zero).
  static ServerError serialization_error(std::string message, std::uint64_t line = 0,
                                         std::uint64_t column = 0);
  // A TOML parse error, carrying the reader's (possibly multi-line) text.
  static ServerError toml_error(std::string text);
  static ServerError internal_error(std::string reason);
  static ServerError custom(std::string text);

  Kind kind() const noexcept { return kind_; }
  std::string_view variant_name() const noexcept;

  // Display text of the variant, e.g. "HTTP parse error: bad request line".
  std::string to_string() const;
  // Structural debug form, e.g. `BindError { address: "0.0.0.0:80", reason: "denied" }`.
  std::string debug() const;

  // Only IoError, SerializationError and TomlError have a cause: the text of the wrapped error.
  std::optional<std::string> cause() const;

  // Payload access. Which fields a variant uses follows its constructor's parameters in order:
  // text() is the first text field, text2() the second, number() the numeric field.
  const std::string& text() const noexcept { return a_; }
  const std::string& text2() const noexcept { return b_; }
  std::uint64_t number() const noexcept { return n_; }
  // The operating-system error number of an IoError, 0 when it has none.
  int os_errno() const noexcept { return kind_ == Kind::IoError ? static_cast<int>(n_) : 0; }
  // The response status an HttpParseError asked for, 0 when it asked for none (400).
  std::uint16_t parse_status() const noexcept {
    return kind_ == Kind::HttpParseError ? static_cast<std::uint16_t>(n_) : 0;
  }

  // The Python traceback behind the error ("Traceback (most recent call last):", the frames and
  // the exception's own line), empty when there is none. Neither displayed nor in the debug form:
  // it is for the error log.
  const std::string& traceback() const noexcept { return traceback_; }
  void set_traceback(std::string text) { traceback_ = std::move(text); }
  // Whether the application caused the error (it raised, broke its interface or did not answer in
  // time), as opposed to a refusal of the request or a fault of the server. A client is told only
  // that the server failed; the error log gets the rest.
  bool application_failure() const noexcept { return application_failure_; }
  void set_application_failure() noexcept { application_failure_ = true; }
  // Whether the error was reported (logged) where it arose, so that whoever ends up with it does
  // not report it again.
  bool reported() const noexcept { return reported_; }
  void set_reported() noexcept { reported_ = true; }

  friend bool operator==(const ServerError&, const ServerError&) = default;

 private:
  ServerError(Kind kind, std::string a = {}, std::string b = {}, std::uint64_t n = 0, std::uint64_t m = 0)
      : kind_(kind), a_(std::move(a)), b_(std::move(b)), n_(n), m_(m) {}

  Kind kind_;
  std::string a_;
  std::string b_;
  std::uint64_t n_ = 0;
  std::uint64_t m_ = 0;  // second number (column of a JSON error)
  std::string traceback_;
  bool application_failure_ = false;
  bool reported_ = false;
};

template <class T>
using Result = std::expected<T, ServerError>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<ServerError> fail(ServerError e) { return std::unexpected<ServerError>(std::move(e)); }

// "{description} (os error {n})", the shared text of operating-system errors.
std::string os_error_text(int os_errno);

// Debug-quotes a text: double quotes around it, backslash escapes for '"', '\\', \n, \r, \t, \0,
// and \u{hex} for other non-printable characters.
std::string debug_quote(std::string_view text);

}  // namespace mervane
