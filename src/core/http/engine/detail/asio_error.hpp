// The ServerError of a failed asio operation: operating-system errors keep their errno (so
// is_recoverable can classify them); the end of a stream reads as an unexpected end of file. And
// whether an error only says that the peer ended the connection.
#pragma once

#include <asio/error.hpp>
#include <asio/error_code.hpp>
#include <asio/ssl/error.hpp>

#include "core/error.hpp"

namespace mervane::engine {

inline ServerError io_error_from(const asio::error_code& ec) {
  if (ec.category() == asio::system_category()) return ServerError::io_error(ec.value());
  if (ec == asio::error::eof) return ServerError::io_error_message("unexpected end of file");
  return ServerError::io_error(ec);
}

// Whether `ec` says that the peer ended the connection, by closing it (with or without a TLS
// close_notify) or by resetting it, rather than that anything failed.
inline bool peer_ended(const asio::error_code& ec) noexcept {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted || ec == asio::error::broken_pipe;
}

}  // namespace mervane::engine
