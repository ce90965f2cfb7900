// The event-bus server inside the logger daemon.
//
// serve_event_bus admits subscribers on the event-bus socket, at most `max_clients` at a time
// (the others wait in the listen queue), and runs one session per subscriber:
//
//   admitted -> rate limit -> ACL (same_user only) -> Subscribe frame (subscribe time-out)
//            -> token -> Subscribed -> streaming (events, pings, pongs) -> ended
//
// Each check that fails sends an Error frame with its code and closes; what happened shows only
// in PluginIpcStats. Events come from the EventBroadcast the collector publishes into; a
// subscriber that falls too far behind is lagged and, under the drop policy, dropped as a slow
// consumer. An event too large for one frame is skipped for each subscriber that wanted it and
// counted; the subscription goes on.
//
// Everything runs on the daemon's one thread; the counters are atomics only so that they can be
// read from anywhere.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "core/error.hpp"
#include "core/logging/event_broadcast.hpp"
#include "core/logging/plugin_ipc_settings.hpp"

namespace mervane {

struct PluginIpcStats {
  std::atomic<std::uint64_t> active_clients{0};
  std::atomic<std::uint64_t> accepted_total{0};
  std::atomic<std::uint64_t> acl_denied_total{0};
  std::atomic<std::uint64_t> auth_failed_total{0};
  std::atomic<std::uint64_t> auth_rate_limited_total{0};
  std::atomic<std::uint64_t> subscribe_invalid_total{0};
  std::atomic<std::uint64_t> subscribe_timeout_total{0};
  std::atomic<std::uint64_t> slow_consumer_disconnect_total{0};
  std::atomic<std::uint64_t> heartbeat_timeout_total{0};
  std::atomic<std::uint64_t> write_timeout_total{0};
  // Events skipped for a subscriber because they do not fit in one frame.
  std::atomic<std::uint64_t> oversized_event_total{0};
};

// "PLUGIN_IPC active_clients=.. accepted_total=.. ... write_timeout_total=.. oversized_event_total=.."
// (the values read one by one, not as one snapshot).
std::string render_plugin_ipc_line(const PluginIpcStats& stats);

// Token failures per peer uid, for the failed-authentication rate limit. Peers whose credentials
// cannot be read share uid 0.
class AuthFailureTable {
 public:
  using Clock = std::chrono::steady_clock;
  // Drops the uid's failures older than `window` and counts the rest.
  std::size_t recent_failures(int uid, std::chrono::seconds window, Clock::time_point now);
  void record_failure(int uid, std::chrono::seconds window, Clock::time_point now);
  void clear(int uid) { failures_.erase(uid); }

 private:
  std::deque<Clock::time_point>& pruned(int uid, std::chrono::seconds window, Clock::time_point now);
  std::unordered_map<int, std::deque<Clock::time_point>> failures_;
};

// No configured token: success whatever was sent. Otherwise RuntimeError "Missing auth token in
// plugin subscribe request" or "Invalid plugin auth token" (plain byte comparison).
Result<void> check_plugin_token(const std::optional<std::string>& sent, const std::optional<std::string>& configured);

// The peer's uid (SO_PEERCRED), or RuntimeError "Failed to query SO_PEERCRED: {}".
Result<int> query_peer_uid(int fd);

// Runs until accepting fails for good (transient failures such as running out of descriptors are
// retried after a pause). The bus, the settings, the counters and the table must outlive every
// session: the daemon keeps them for its whole life.
asio::awaitable<void> serve_event_bus(asio::local::stream_protocol::acceptor& listener, EventBroadcast& bus,
                                      const PluginIpcSettings& settings, PluginIpcStats& stats,
                                      AuthFailureTable& failures);

}  // namespace mervane
