#include "core/http/engine/http2_handoff.hpp"

#include <unistd.h>

namespace mervane {

asio::awaitable<Result<void>> serve_http2(asio::ip::tcp::socket stream, SharedLogHandle, std::string, PeerAddress,
                                          HandlerContext, SharedConfig, RequestCounter) {
  asio::error_code ignored;
  stream.close(ignored);
  co_return fail(ServerError::runtime_error("HTTP/2 is not available in this build"));
}

Result<void> serve_h2_in_sync_worker(int socket_fd, const PeerAddress&, const HandlerContext&, const LogHandle&,
                                     const ServerConfig&, std::string, RequestCounter) {
  ::close(socket_fd);
  return fail(ServerError::runtime_error("HTTP/2 is not available in this build"));
}

}  // namespace mervane
