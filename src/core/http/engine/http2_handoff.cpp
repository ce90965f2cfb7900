/*
 * Two thin forwarders hand a connection and the bytes already read from it to the HTTP/2 server:
 * one returns an awaitable for the caller to await, the other returns a finished result.
 */
#include "core/http/engine/http2_handoff.hpp"

namespace mervane {

// Not a coroutine itself: a connection's frames are what an idle connection costs.
asio::awaitable<Result<void>> serve_http2(asio::ip::tcp::socket stream, SharedLogHandle log, std::string initial,
                                          PeerAddress peer, HandlerContext context, SharedConfig config,
                                          RequestCounter request_counter, std::optional<H2cUpgradeRequest> upgrade) {
  // The parameters die when this returns, before the awaitable first runs, so each is moved on and
  // nothing here may be kept by reference.
  return serve_http2_over(std::move(stream), std::move(log), std::move(initial), std::move(peer), std::move(context),
                          std::move(config), std::move(request_counter), std::move(upgrade));
}

Result<void> serve_h2_in_sync_worker(int socket_fd, const PeerAddress& peer, const HandlerContext& context,
                                     const LogHandle& log, const ServerConfig& config, int stopped_fd,
                                     std::string initial, RequestCounter request_counter,
                                     std::optional<H2cUpgradeRequest> upgrade) {
  // The references can go through as they are, since the call returns only once the connection has
  // ended.
  return serve_h2_on_private_loop(socket_fd, peer, context, log, config, stopped_fd, std::move(initial),
                                  std::move(request_counter), std::move(upgrade));
}

}  // namespace mervane
