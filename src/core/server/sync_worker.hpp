// The sync worker class: blocking sockets, one accept loop and a fixed pool of handler threads.
//
// run_sync_worker accepts on the socket its master handed over, or binds host:port with
// SO_REUSEADDR and SO_REUSEPORT itself (every socket of a server shares the address and the kernel
// spreads connections over them), and serves on `sync_handler_threads` threads named
// "mervane-sync-{worker}-{index}". A free handler thread accepts a new client itself and serves it
// as the engine's SyncConnection, so a connection passes through no other thread; the accept loop
// takes clients only when every handler thread is held, through a bounded queue. A connection
// waiting for its client (kept alive between requests, or not yet sent its whole head) is parked
// in one epoll set per worker, on which the handler threads wait, so any number of kept-alive
// clients share the threads fairly. It stops or is replaced on its signals (see
// worker_signals.hpp; also while idle: the accept wait is woken), when its request limit is
// reached, or after ten consecutive accept errors.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/config/server_config.hpp"
#include "core/error.hpp"
#include "core/http/app_bridge.hpp"
#include "core/http/peer_address.hpp"
#include "core/logging/log_client.hpp"
#include "core/runtime/buffer_pool.hpp"
#include "core/runtime/unique_fd.hpp"
#include "core/server/request_limit.hpp"

namespace mervane {

struct SyncWorkerStart {
  std::optional<std::uint64_t> request_limit;  // absent: no limit
  HandlerContext handler;
  SharedConfig config;
  SharedLogHandle log;
  std::shared_ptr<AppContext> app;  // held until the worker ends
  SharedFlag stop = std::make_shared<std::atomic<bool>>(false);
  RequestCounter requests = std::make_shared<std::atomic<std::uint64_t>>(0);
  SharedCounter active = std::make_shared<std::atomic<std::uint64_t>>(0);
  BufferPool buffers{4096};
  std::uint32_t worker_id = 0;
  // The pid of the master that runs this worker, if any (its signal rules depend on it).
  std::optional<pid_t> master;
  // The listening socket handed over by the master; when empty the worker binds its own.
  UniqueFd listener;
  // Called once the listener is bound, with its actual address (port 0 resolved). Optional.
  std::function<void(const PeerAddress&)> on_listening;
};

// Runs on the calling thread until the worker stops. Errors: ConfigError "Invalid bind address:
// {}", IoError (socket, listen), RuntimeError "Failed to set SO_REUSEADDR: {}" / "SO_REUSEPORT",
// "Failed to bind to {}: {}", "Failed to spawn sync handler thread {}: {}", "Too many consecutive
// accept errors: {}", "Sync handler queue disconnected unexpectedly".
Result<void> run_sync_worker(SyncWorkerStart start);

// Parses "{host}:{port}" as an IPv4 address or a bracketed IPv6 address with a port; host names
// are not resolved. ConfigError "Invalid bind address: {}" otherwise.
Result<PeerAddress> parse_bind_address(std::string_view text);

}  // namespace mervane
