/*
 * Pins the text ServerError gives in three forms: the display string from to_string(), the
 * structural string from debug() and the optional cause(). The display checks are driven by a
 * table in which a row carries a ready-built error and its expected text, and one parameterized
 * body compares the two. The debug and cause checks are plain tests over a few chosen errors.
 * Texts are compared whole, so a change of wording, quoting or spacing in the error code shows up
 * here.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

using mervane::ServerError;

// `name` becomes the suffix of the generated test's name, so it must be unique in the table and
// hold only letters, digits and underscores, or GoogleTest rejects it. `display` is a C string, so
// an expected text cannot contain a NUL byte.
struct DisplayRow {
  const char* name;
  ServerError error;
  const char* display;
};

class ErrorDisplay : public ::testing::TestWithParam<DisplayRow> {};

// Runs once per row, so one wrong text is reported under its own name and does not hide the rows
// after it.
TEST_P(ErrorDisplay, MatchesFixedText) { EXPECT_EQ(GetParam().error.to_string(), GetParam().display); }

INSTANTIATE_TEST_SUITE_P(
    AllVariants, ErrorDisplay,
    ::testing::Values(
        DisplayRow{"io_os", ServerError::io_error(ENOENT), "IO error: No such file or directory (os error 2)"},
        DisplayRow{"io_msg", ServerError::io_error_message("early eof"), "IO error: early eof"},
        DisplayRow{"parse", ServerError::http_parse_error("bad"), "HTTP parse error: bad"},
        DisplayRow{"method", ServerError::invalid_http_method("FOO"), "Invalid HTTP method: FOO"},
        DisplayRow{"version", ServerError::invalid_http_version("HTTP/9"), "Invalid HTTP version: HTTP/9"},
        DisplayRow{"missing", ServerError::missing_header("Host"), "Missing required header: Host"},
        DisplayRow{"hvalue", ServerError::invalid_header_value("x"), "Invalid header value: x"},
        DisplayRow{"payload", ServerError::payload_too_large(1024), "Payload too large: limit=1024 bytes"},
        DisplayRow{"python", ServerError::python_error("boom"), "Python error: boom"},
        DisplayRow{"notfound", ServerError::python_app_not_found("app", "application"),
                   "Python app not found: module='app', callable='application'"},
        DisplayRow{"import", ServerError::python_import_error("x"), "Python import error: x"},
        DisplayRow{"wsgi", ServerError::wsgi_interface_error(), "WSGI interface not supported"},
        DisplayRow{"ptype", ServerError::python_type_error("x"), "Python type conversion error: x"},
        DisplayRow{"config", ServerError::config_error("x"), "Configuration error: x"},
        DisplayRow{"wclass", ServerError::invalid_worker_class("syncx"),
                   "Invalid worker class: syncx. Must be 'sync' or 'async'"},
        DisplayRow{"invalid", ServerError::invalid_config("a; b"), "Invalid configuration: a; b"},
        DisplayRow{"runtime", ServerError::runtime_error("x"), "Runtime error: x"},
        DisplayRow{"panic", ServerError::worker_panic(3, "oops"), "Worker panic: worker_id=3, message=oops"},
        DisplayRow{"bind", ServerError::bind_error("0.0.0.0:80", "denied"), "Failed to bind to 0.0.0.0:80: denied"},
        DisplayRow{"wstart", ServerError::worker_start_error("x"), "Failed to start worker: x"},
        DisplayRow{"rtimeout", ServerError::request_timeout(30), "Request timeout after 30s"},
        DisplayRow{"wtimeout", ServerError::worker_timeout(7), "Worker timeout: worker_id=7"},
        DisplayRow{"conn", ServerError::connection_error("x"), "Connection error: x"},
        DisplayRow{"maxconn", ServerError::max_connections_reached(10), "Max connections reached: 10"},
        DisplayRow{"asgi_iface", ServerError::asgi_interface_error(),
                   "ASGI interface error: application must be an async callable accepting (scope, receive, send)"},
        DisplayRow{"asgi_proto", ServerError::asgi_protocol_error("x"), "ASGI protocol error: x"},
        DisplayRow{"asgi_app", ServerError::asgi_application_error("x"), "ASGI application error: x"},
        DisplayRow{"asgi_timeout", ServerError::asgi_timeout(30), "ASGI request timeout after 30 seconds"},
        DisplayRow{"json", ServerError::serialization_error("EOF", 1, 5), "Serialization error: EOF at line 1 column 5"},
        DisplayRow{"json_nopos", ServerError::serialization_error("bad"), "Serialization error: bad"},
        DisplayRow{"toml", ServerError::toml_error("line 1\nline 2"), "TOML error: line 1\nline 2"},
        DisplayRow{"internal", ServerError::internal_error("x"), "Internal server error: x"},
        DisplayRow{"custom", ServerError::custom("free text"), "free text"},
        DisplayRow{"custom_empty", ServerError::custom(""), ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The shape follows the data: a bare name when there is none, parentheses around a single unnamed
// value, and braces with field names otherwise. Strings are quoted and escaped, numbers are not.
TEST(ErrorDebug, StructuralForms) {
  EXPECT_EQ(ServerError::wsgi_interface_error().debug(), "WsgiInterfaceError");
  EXPECT_EQ(ServerError::custom("say \"hi\"\n").debug(), R"(Custom("say \"hi\"\n"))");
  EXPECT_EQ(ServerError::bind_error("127.0.0.1:80", "denied").debug(),
            R"(BindError { address: "127.0.0.1:80", reason: "denied" })");
  EXPECT_EQ(ServerError::request_timeout(30).debug(), "RequestTimeout { seconds: 30 }");
  EXPECT_EQ(ServerError::worker_panic(1, "a\\b").debug(), R"(WorkerPanicError { worker_id: 1, message: "a\\b" })");
  // The errno form nests: the outer name wraps an inner Os value that keeps code and message
  // apart, where the display text joins them.
  EXPECT_EQ(ServerError::io_error(ENOENT).debug(), R"(IoError(Os { code: 2, message: "No such file or directory" }))");
  EXPECT_EQ(ServerError::custom(std::string("\x01\0", 2)).debug(), R"(Custom("\u{1}\0"))");
}

TEST(ErrorCause, OnlyWrappersHaveOne) {
  EXPECT_FALSE(ServerError::config_error("x").cause().has_value());
  // The cause is the display text without its "IO error: " prefix. An empty optional never equals
  // a string, so this also proves that a cause is present.
  EXPECT_EQ(ServerError::io_error(ENOENT).cause(), "No such file or directory (os error 2)");
  EXPECT_EQ(ServerError::toml_error("bad key").cause(), "bad key");
  EXPECT_FALSE(ServerError::custom("x").cause().has_value());
}
