// The error of the client side of the control socket and of the event bus.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace mervane::client {

struct ClientError {
  enum class Kind : std::uint8_t {
    Io,         // the socket: connect, options, send, receive, a stream that ended early
    Serialize,  // a payload that does not decode
    Protocol,   // a frame that breaks the protocol; `text` says how
    Remote,     // the server's error frame: `text` is its code, `message` its message
  };
  Kind kind = Kind::Io;
  std::string text;
  std::string message;

  // An operating-system error: "{description} (os error {n})".
  static ClientError io(int os_errno);
  static ClientError io(std::string text) { return {Kind::Io, std::move(text), {}}; }
  static ClientError serialize(std::string text) { return {Kind::Serialize, std::move(text), {}}; }
  static ClientError protocol(std::string text) { return {Kind::Protocol, std::move(text), {}}; }
  static ClientError remote(std::string code, std::string message) {
    return {Kind::Remote, std::move(code), std::move(message)};
  }

  // "io error: {}", "serialize error: {}", "protocol error: {}" or "remote error: {code} - {message}".
  std::string display() const;

  friend bool operator==(const ClientError&, const ClientError&) = default;
};

template <class T>
using ClientResult = std::expected<T, ClientError>;

inline std::unexpected<ClientError> client_fail(ClientError e) { return std::unexpected<ClientError>(std::move(e)); }

}  // namespace mervane::client
