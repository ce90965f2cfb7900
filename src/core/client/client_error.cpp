/*
 * Turns failures into ClientError values and readable text: an errno becomes an Io error through
 * os_error_text, and display() puts the kind's prefix before the text.
 */
#include "core/client/client_error.hpp"

#include "core/error.hpp"

namespace mervane::client {

ClientError ClientError::io(int os_errno) { return io(os_error_text(os_errno)); }

std::string ClientError::display() const {
  switch (kind) {
    case Kind::Io: return "io error: " + text;
    case Kind::Serialize: return "serialize error: " + text;
    case Kind::Protocol: return "protocol error: " + text;
    case Kind::Remote: return "remote error: " + text + " - " + message;
  }
  return text;
}

}  // namespace mervane::client
