/*
 * Builds the values of the server's single error type and turns them into text. Each factory puts
 * its arguments into the shared payload slots (two strings, two numbers), and two tables indexed
 * by the variant say how those slots are printed. to_string() reads the layout table for the
 * display text, debug() reads the same table plus the name table for the structural form, and
 * cause() is cut out of the display text. Variants that wrap another error need extra branches in
 * both printers, because their payload may be an error number, a message, or a message with a
 * position.
 */
#include "core/error.hpp"

#include <array>
#include <cstring>

namespace mervane {
namespace {

using K = ServerError::Kind;

// Indexed by the numeric value of Kind, so the order must match the enum exactly: PayloadTooLarge
// is 6 and its name sits at index 6. The compiler rejects too many entries but not too few; a
// forgotten one would leave an empty name at the end.
constexpr std::array<std::string_view, ServerError::kVariantCount> kNames = {
    "IoError",          "HttpParseError",       "InvalidHttpMethod",  "InvalidHttpVersion",
    "MissingHeader",    "InvalidHeaderValue",   "PayloadTooLarge",    "PythonError",
    "PythonAppNotFound", "PythonImportError",   "WsgiInterfaceError", "PythonTypeError",
    "ConfigError",      "InvalidWorkerClass",   "InvalidConfig",      "RuntimeError",
    "WorkerPanicError", "BindError",            "WorkerStartError",   "RequestTimeout",
    "WorkerTimeout",    "ConnectionError",      "MaxConnectionsReached", "AsgiInterfaceError",
    "AsgiProtocolError", "AsgiApplicationError", "AsgiTimeout",       "SerializationError",
    "TomlError",        "InternalError",        "Custom",
};

// How the payload of each variant is laid out, for display and debug. 'a'/'b' are the text
// fields, 'n' the number; field names are those of the debug form.
struct Layout {
  // The shape selects the branch in both to_string() and debug(). NumText puts the number before
  // the text in both forms, so f1 names the number and f2 the text. Wrapper leaves f1 and f2
  // unused, as debug() writes its own inner form for those variants.
  enum Shape : std::uint8_t { Plain, Text1, Text2, Num, NumText, Wrapper } shape;
  std::string_view prefix;  // display text before the first field
  std::string_view middle;  // between the first and second field
  // Appended whatever the shape is. It has to stay empty for the variants that have a cause, since
  // cause() strips only the prefix and would otherwise return the suffix as part of the wrapped
  // text.
  std::string_view suffix;  // after the last field
  std::string_view f1, f2;  // debug field names
};

// Same index rule as kNames: a new variant needs its row at the position of its enum value. A row
// missing at the end would be value-initialized, which means Plain with empty texts, so the error
// would display as an empty string instead of failing to compile.
constexpr std::array<Layout, ServerError::kVariantCount> kLayouts = {{
    {Layout::Wrapper, "IO error: ", "", "", "", ""},
    {Layout::Text1, "HTTP parse error: ", "", "", "reason", ""},
    {Layout::Text1, "Invalid HTTP method: ", "", "", "method", ""},
    {Layout::Text1, "Invalid HTTP version: ", "", "", "version", ""},
    {Layout::Text1, "Missing required header: ", "", "", "header", ""},
    {Layout::Text1, "Invalid header value: ", "", "", "reason", ""},
    {Layout::Num, "Payload too large: limit=", "", " bytes", "limit", ""},
    {Layout::Text1, "Python error: ", "", "", "message", ""},
    {Layout::Text2, "Python app not found: module='", "', callable='", "'", "module", "callable"},
    {Layout::Text1, "Python import error: ", "", "", "reason", ""},
    {Layout::Plain, "WSGI interface not supported", "", "", "", ""},
    {Layout::Text1, "Python type conversion error: ", "", "", "reason", ""},
    {Layout::Text1, "Configuration error: ", "", "", "reason", ""},
    {Layout::Text1, "Invalid worker class: ", "", ". Must be 'sync' or 'async'", "class", ""},
    {Layout::Text1, "Invalid configuration: ", "", "", "reason", ""},
    {Layout::Text1, "Runtime error: ", "", "", "reason", ""},
    {Layout::NumText, "Worker panic: worker_id=", ", message=", "", "worker_id", "message"},
    {Layout::Text2, "Failed to bind to ", ": ", "", "address", "reason"},
    {Layout::Text1, "Failed to start worker: ", "", "", "reason", ""},
    {Layout::Num, "Request timeout after ", "", "s", "seconds", ""},
    {Layout::Num, "Worker timeout: worker_id=", "", "", "worker_id", ""},
    {Layout::Text1, "Connection error: ", "", "", "reason", ""},
    {Layout::Num, "Max connections reached: ", "", "", "limit", ""},
    {Layout::Plain,
     "ASGI interface error: application must be an async callable accepting (scope, receive, send)",
     "", "", "", ""},
    {Layout::Text1, "ASGI protocol error: ", "", "", "reason", ""},
    {Layout::Text1, "ASGI application error: ", "", "", "reason", ""},
    {Layout::Num, "ASGI request timeout after ", "", " seconds", "seconds", ""},
    {Layout::Wrapper, "Serialization error: ", "", "", "", ""},
    {Layout::Wrapper, "TOML error: ", "", "", "", ""},
    {Layout::Text1, "Internal server error: ", "", "", "reason", ""},
    {Layout::Wrapper, "", "", "", "", ""},
}};

}  // namespace

// Uses strerror_r with a local buffer rather than strerror, so threads formatting errors at the
// same time share no static text. For ENOENT on Linux the result is "No such file or directory (os
// error 2)".
std::string os_error_text(int os_errno) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* desc = strerror_r(os_errno, buf, sizeof buf);
  // Copies the description while buf is still alive, as desc may point into it.
  std::string out(desc);
  out += " (os error ";
  out += std::to_string(os_errno);
  out += ')';
  return out;
}

std::string debug_quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Room for the text and its two quotes; escapes can still make the string grow.
  out.reserve(text.size() + 2);
  out += '"';
  // Reading the bytes as unsigned matters: with a signed char, bytes from 0x80 up would be
  // negative, pass the "< 0x20" test below and index kHex out of range. As it is, UTF-8 sequences
  // are copied through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xf];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

ServerError ServerError::io_error(int os_errno) {
  // The text slot stays empty and only the number is kept; to_string() and debug() take an empty
  // text with a non-zero number as the sign to look up the system's description when printing.
  return ServerError(K::IoError, {}, {}, static_cast<std::uint64_t>(os_errno));
}
ServerError ServerError::io_error(const std::error_code& ec) {
  // On POSIX both categories carry errno values, so the number can be kept and later read through
  // os_errno(). Values of another category have their own numbering and would be described wrongly
  // as an errno, so only their message is kept.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return io_error(ec.value());
  return io_error_message(ec.message());
}
// The number stays 0, which makes os_errno() return 0 and the printers use the message as given.
ServerError ServerError::io_error_message(std::string message) { return ServerError(K::IoError, std::move(message)); }
ServerError ServerError::http_parse_error(std::string r) { return ServerError(K::HttpParseError, std::move(r)); }
ServerError ServerError::http_parse_error(std::string r, std::uint16_t status) {
  // The status goes into the number slot, which the Text1 shape does not print; parse_status()
  // reads it back. It still counts in operator==, so an error with status 414 differs from one
  // with the same reason and no status.
  return ServerError(K::HttpParseError, std::move(r), {}, status);
}
ServerError ServerError::invalid_http_method(std::string m) { return ServerError(K::InvalidHttpMethod, std::move(m)); }
ServerError ServerError::invalid_http_version(std::string v) { return ServerError(K::InvalidHttpVersion, std::move(v)); }
ServerError ServerError::missing_header(std::string h) { return ServerError(K::MissingHeader, std::move(h)); }
ServerError ServerError::invalid_header_value(std::string r) { return ServerError(K::InvalidHeaderValue, std::move(r)); }
// Shown as "Payload too large: limit=1024 bytes" for a limit of 1024.
ServerError ServerError::payload_too_large(std::uint64_t limit) { return ServerError(K::PayloadTooLarge, {}, {}, limit); }
ServerError ServerError::python_error(std::string m) { return ServerError(K::PythonError, std::move(m)); }
ServerError ServerError::python_app_not_found(std::string module, std::string callable) {
  return ServerError(K::PythonAppNotFound, std::move(module), std::move(callable));
}
ServerError ServerError::python_import_error(std::string r) { return ServerError(K::PythonImportError, std::move(r)); }
ServerError ServerError::wsgi_interface_error() { return ServerError(K::WsgiInterfaceError); }
ServerError ServerError::python_type_error(std::string r) { return ServerError(K::PythonTypeError, std::move(r)); }
ServerError ServerError::config_error(std::string r) { return ServerError(K::ConfigError, std::move(r)); }
ServerError ServerError::invalid_worker_class(std::string c) { return ServerError(K::InvalidWorkerClass, std::move(c)); }
ServerError ServerError::invalid_config(std::string r) { return ServerError(K::InvalidConfig, std::move(r)); }
ServerError ServerError::runtime_error(std::string r) { return ServerError(K::RuntimeError, std::move(r)); }
ServerError ServerError::worker_panic(std::uint32_t id, std::string m) {
  // The message goes into the first text slot and the id into the number, although the id is
  // printed first: id 3 with "boom" displays as "Worker panic: worker_id=3, message=boom".
  return ServerError(K::WorkerPanicError, std::move(m), {}, id);
}
ServerError ServerError::bind_error(std::string address, std::string reason) {
  return ServerError(K::BindError, std::move(address), std::move(reason));
}
ServerError ServerError::worker_start_error(std::string r) { return ServerError(K::WorkerStartError, std::move(r)); }
ServerError ServerError::request_timeout(std::uint64_t s) { return ServerError(K::RequestTimeout, {}, {}, s); }
ServerError ServerError::worker_timeout(std::uint32_t id) { return ServerError(K::WorkerTimeout, {}, {}, id); }
ServerError ServerError::connection_error(std::string r) { return ServerError(K::ConnectionError, std::move(r)); }
ServerError ServerError::max_connections_reached(std::uint64_t l) { return ServerError(K::MaxConnectionsReached, {}, {}, l); }
ServerError ServerError::asgi_interface_error() { return ServerError(K::AsgiInterfaceError); }
ServerError ServerError::asgi_protocol_error(std::string r) { return ServerError(K::AsgiProtocolError, std::move(r)); }
ServerError ServerError::asgi_application_error(std::string r) { return ServerError(K::AsgiApplicationError, std::move(r)); }
ServerError ServerError::asgi_timeout(std::uint64_t s) { return ServerError(K::AsgiTimeout, {}, {}, s); }
ServerError ServerError::serialization_error(std::string m, std::uint64_t line, std::uint64_t column) {
  // The line uses the number slot, so number() returns it; the column goes into the second number,
  // which has no accessor and appears only in the printed forms.
  return ServerError(K::SerializationError, std::move(m), {}, line, column);
}
ServerError ServerError::toml_error(std::string t) { return ServerError(K::TomlError, std::move(t)); }
ServerError ServerError::internal_error(std::string r) { return ServerError(K::InternalError, std::move(r)); }
// Has an empty prefix in kLayouts, so the display text is exactly the given text.
ServerError ServerError::custom(std::string t) { return ServerError(K::Custom, std::move(t)); }

// The view points at a string literal, so it stays valid after the error object is gone.
std::string_view ServerError::variant_name() const noexcept { return kNames[static_cast<int>(kind_)]; }

std::optional<std::string> ServerError::cause() const {
  switch (kind_) {
    case K::IoError:
    case K::SerializationError:
    case K::TomlError: {
      // The wrapped error's display text is the display text less the variant's prefix.
      const std::string full = to_string();
      // For errno 2 the display text is "IO error: No such file or directory (os error 2)";
      // dropping the 10 characters of "IO error: " leaves the system's own text. An empty payload
      // gives an empty string, not nullopt, because the start position may equal the length.
      return full.substr(kLayouts[static_cast<int>(kind_)].prefix.size());
    }
    default:
      return std::nullopt;
  }
}

std::string ServerError::to_string() const {
  const Layout& l = kLayouts[static_cast<int>(kind_)];
  std::string out(l.prefix);
  switch (l.shape) {
    case Layout::Plain: break;
    case Layout::Text1: out += a_; break;
    case Layout::Text2: out += a_; out += l.middle; out += b_; break;
    case Layout::Num: out += std::to_string(n_); break;
    case Layout::NumText: out += std::to_string(n_); out += l.middle; out += a_; break;
    case Layout::Wrapper:
      if (kind_ == K::IoError) {
        out += a_.empty() && n_ != 0 ? os_error_text(static_cast<int>(n_)) : a_;
      } else if (kind_ == K::SerializationError && n_ != 0) {
        out += a_;
        out += " at line ";
        out += std::to_string(n_);
        out += " column ";
        out += std::to_string(m_);
      } else {
        out += a_;
      }
      break;
  }
  out += l.suffix;
  return out;
}

std::string ServerError::debug() const {
  const Layout& l = kLayouts[static_cast<int>(kind_)];
  std::string out(variant_name());
  // Writes the value as it is, so callers must quote texts themselves while numbers stay bare, as
  // in PayloadTooLarge { limit: 1024 }.
  auto field = [&](std::string_view name, const std::string& value) {
    out += name;
    out += ": ";
    out += value;
  };
  switch (l.shape) {
    case Layout::Plain: break;
    case Layout::Text1:
      out += " { "; field(l.f1, debug_quote(a_)); out += " }"; break;
    case Layout::Text2:
      out += " { "; field(l.f1, debug_quote(a_)); out += ", "; field(l.f2, debug_quote(b_)); out += " }"; break;
    case Layout::Num:
      out += " { "; field(l.f1, std::to_string(n_)); out += " }"; break;
    case Layout::NumText:
      out += " { "; field(l.f1, std::to_string(n_)); out += ", "; field(l.f2, debug_quote(a_)); out += " }"; break;
    case Layout::Wrapper:
      out += '(';
      if (kind_ == K::IoError) {
        // The same test as in to_string(), so both forms agree on whether the error is a system
        // one. Here the number has its own field and the description comes without the "(os error
        // 2)" ending: IoError(Os { code: 2, message: "No such file or directory" }).
        if (a_.empty() && n_ != 0) {
          char buf[256];
          out += "Os { code: ";
          out += std::to_string(n_);
          out += ", message: ";
          out += debug_quote(strerror_r(static_cast<int>(n_), buf, sizeof buf));
          out += " }";
        } else {
          out += "Custom { message: ";
          out += debug_quote(a_);
          out += " }";
        }
      } else if (kind_ == K::SerializationError) {
        out += "Error(";
        out += debug_quote(a_);
        out += ", line: ";
        out += std::to_string(n_);
        out += ", column: ";
        out += std::to_string(m_);
        out += ')';
      } else if (kind_ == K::TomlError) {
        out += "TomlParseError { message: ";
        out += debug_quote(a_);
        out += " }";
      } else {
        // Reached by Custom, the remaining Wrapper variant, giving for example Custom("boom").
        out += debug_quote(a_);
      }
      out += ')';
      break;
  }
  return out;
}

}  // namespace mervane
