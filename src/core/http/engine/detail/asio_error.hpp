// The ServerError of a failed asio operation: operating-system errors keep their errno (so
// is_recoverable can classify them); the end of a stream reads as an unexpected end of file.
#pragma once

#include <asio/error.hpp>
#include <asio/error_code.hpp>

#include "core/error.hpp"

namespace mervane::engine {

inline ServerError io_error_from(const asio::error_code& ec) {
  if (ec.category() == asio::system_category()) return ServerError::io_error(ec.value());
  if (ec == asio::error::eof) return ServerError::io_error_message("unexpected end of file");
  return ServerError::io_error(ec);
}

}  // namespace mervane::engine
