#include "core/http/engine/recoverable.hpp"

#include <cerrno>
#include <string_view>

namespace mervane {
namespace {

// An IoError without an errno carries the text of a library error (asio, the TLS layer). Only the
// end-of-stream and would-block texts among them are ordinary network events.
bool is_recoverable_io_text(std::string_view text) noexcept {
  constexpr std::string_view kTexts[] = {
      "unexpected end of file", "End of file", "stream truncated", "tls handshake eof",
      "would block",            "Operation would block",
  };
  for (std::string_view t : kTexts)
    if (text == t) return true;
  return false;
}

}  // namespace

bool is_recoverable(const ServerError& error) noexcept {
  using K = ServerError::Kind;
  switch (error.kind()) {
    case K::HttpParseError:
    case K::InvalidHttpMethod:
    case K::InvalidHttpVersion:
    case K::MissingHeader:
    case K::PayloadTooLarge:
    case K::RequestTimeout:
    case K::ConnectionError:
    case K::MaxConnectionsReached:
      return true;
    case K::IoError:
      switch (error.os_errno()) {
        case ECONNRESET:
        case ECONNABORTED:
        case ENOTCONN:
        case EPIPE:
        case EAGAIN:
        case ETIMEDOUT:
        case EINTR:
          return true;
        case 0:
          return is_recoverable_io_text(error.text());
        default:
          return false;
      }
    default:
      return false;
  }
}

}  // namespace mervane
