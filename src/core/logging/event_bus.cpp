#include "core/logging/event_bus.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/codec/socket_frame.hpp"
#include "core/logging/plugin_event.hpp"
#include "core/text.hpp"

namespace mervane {

namespace {

using asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A streaming pass writes at most this much before it looks at pings and client frames again.
constexpr std::size_t kBatchEvents = 64;
constexpr std::size_t kBatchBytes = 256 * 1024;
// Events that trickle in are written at most this often, each write taking all that arrived
// meanwhile: one send per event would cost the daemon a system call (and the subscriber a wake-up)
// per request served. A burst of a whole batch is written at once.
constexpr auto kCoalesce = std::chrono::milliseconds(2);
// A subscriber that sends pings faster than it reads the pongs is not read further until they
// have gone out: the pong queue stays bounded.
constexpr std::size_t kMaxQueuedPongs = 64;
// Pause before accepting again after a failure that may pass (out of descriptors, memory).
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

// ---- admission ---------------------------------------------------------------------------------

// The client permits: a counting semaphore on the daemon's thread.
class ClientPermits {
 public:
  ClientPermits(const asio::any_io_executor& ex, std::uint64_t count) : free_(count), wake_(ex) {}

  asio::awaitable<void> acquire() {
    while (free_ == 0) {
      wake_.expires_at(Clock::time_point::max());
      co_await wake_.async_wait(kAsTuple);
    }
    --free_;
  }
  void release() {
    ++free_;
    wake_.cancel();
  }

 private:
  std::uint64_t free_;
  asio::steady_timer wake_;
};

// One admitted subscriber's permit, given back when its session ends.
class Permit {
 public:
  explicit Permit(std::shared_ptr<ClientPermits> permits) : permits_(std::move(permits)) {}
  Permit(Permit&& o) noexcept = default;
  Permit& operator=(Permit&&) = delete;
  ~Permit() {
    if (permits_) permits_->release();
  }

 private:
  std::shared_ptr<ClientPermits> permits_;
};

// ---- writing -----------------------------------------------------------------------------------

enum class WriteOutcome : std::uint8_t { Done, TimedOut, Failed };

// Writes every buffer by `deadline`. Most writes fit into the socket buffer at once and never
// suspend; otherwise the write waits for room, and a deadline that passes first ends it (the frame
// may then be written in part: the caller ends the session).
asio::awaitable<WriteOutcome> write_buffers(stream_protocol::socket& socket, asio::steady_timer& timer,
                                            std::vector<iovec>& iov, Clock::time_point deadline) {
  std::size_t first = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = std::min<std::size_t>(iov.size() - first, IOV_MAX);
    ssize_t n = ::sendmsg(socket.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      auto left = static_cast<std::size_t>(n);
      while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (left > 0) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) co_return WriteOutcome::Failed;
    if (Clock::now() >= deadline) co_return WriteOutcome::TimedOut;
    timer.expires_at(deadline);
    auto woke = co_await (socket.async_wait(stream_protocol::socket::wait_write, kAsTuple) || timer.async_wait(kAsTuple));
    if (woke.index() == 1) co_return WriteOutcome::TimedOut;
    if (std::get<0>(std::get<0>(woke))) co_return WriteOutcome::Failed;
  }
  co_return WriteOutcome::Done;
}

std::string make_frame(PluginFrameType type, std::string_view payload) {
  std::string frame;
  frame.reserve(codec::kFrameHeaderSize + payload.size());
  codec::append_frame_header(frame, kPluginMagic, static_cast<std::uint8_t>(type),
                             static_cast<std::uint32_t>(payload.size()));
  frame.append(payload);
  return frame;
}

// ---- one session -------------------------------------------------------------------------------

// What the session's two coroutines share: the streaming loop, which alone writes, and the reader
// of client frames. The reader may outlive the loop by one cancelled read, so both hold it.
struct SessionState {
  explicit SessionState(stream_protocol::socket s)
      : socket(std::move(s)),
        wake(socket.get_executor()),
        write_timer(socket.get_executor()),
        reader_room(socket.get_executor()) {}

  stream_protocol::socket socket;
  asio::steady_timer wake;         // the loop's sleep: publishes, the reader and the ping tick end it
  asio::steady_timer write_timer;  // the deadline of the write in progress
  asio::steady_timer reader_room;  // the reader waits here while too many pongs are queued
  PluginFrameReader frames;

  std::deque<std::array<char, 8>> pongs;  // payloads of pongs still to write, oldest first
  Clock::time_point last_pong{};
  bool reader_ended = false;
  // Set by the reader when the subscriber broke the protocol: the Error frame to send before closing.
  std::optional<std::pair<std::string_view, std::string_view>> reader_error;
  bool finished = false;

  void wake_loop() { wake.cancel(); }

  // Writes one frame with a deadline of now + `timeout`.
  asio::awaitable<WriteOutcome> write(const std::string& frame, std::chrono::milliseconds timeout) {
    std::vector<iovec> iov{{const_cast<char*>(frame.data()), frame.size()}};
    co_return co_await write_buffers(socket, write_timer, iov, Clock::now() + timeout);
  }

  asio::awaitable<void> send_error(std::string_view code, std::string_view message, std::chrono::milliseconds timeout) {
    co_await write(make_frame(PluginFrameType::Error, codec::encode_error_payload(code, message)), timeout);
  }

  // Shuts down the sending direction, then closes; the reader's pending read ends with it.
  void close() {
    finished = true;
    std::error_code ignored;
    socket.shutdown(stream_protocol::socket::shutdown_send, ignored);
    socket.close(ignored);
    wake.cancel();
    write_timer.cancel();
    reader_room.cancel();
  }
};

// The first frame, which must be a decodable Subscribe, complete by `deadline`.
asio::awaitable<Result<PluginSubscribeRequest>> read_subscribe(SessionState& st) {
  for (;;) {
    auto next = st.frames.next();
    if (next.status == PluginFrameReader::Status::Invalid) co_return fail(std::move(*next.error));
    if (next.status == PluginFrameReader::Status::Frame) {
      if (next.frame.type != PluginFrameType::Subscribe) {
        co_return fail(ServerError::runtime_error("Expected subscribe frame as first plugin message"));
      }
      auto request = next.frame.payload.size() < 2
                         ? Result<PluginSubscribeRequest>(fail(codec::decode_error(std::string(codec::kUnexpectedEnd))))
                         : decode_subscribe_request(next.frame.payload);
      if (!request) co_return fail(ServerError::runtime_error("Invalid subscribe payload: " + request.error().text()));
      co_return std::move(*request);
    }
    auto room = st.frames.prepare();
    auto [ec, n] = co_await st.socket.async_read_some(asio::buffer(room.data(), room.size()), kAsTuple);
    if (ec == asio::error::eof) co_return fail(ServerError::io_error_message("early eof"));
    if (ec) co_return fail(ServerError::io_error(ec));
    st.frames.commit(n);
  }
}

asio::awaitable<Result<PluginSubscribeRequest>> read_subscribe_by(SessionState& st, Clock::time_point deadline) {
  asio::steady_timer timer(st.socket.get_executor());
  timer.expires_at(deadline);
  auto first = co_await (read_subscribe(st) || timer.async_wait(kAsTuple));
  if (first.index() == 1) co_return fail(ServerError::runtime_error("Plugin subscribe timeout"));
  co_return std::move(std::get<0>(first));
}

// Reads the subscriber's frames after the subscription: pings are queued for the loop to answer,
// pongs renew the heartbeat, anything else ends the session.
asio::awaitable<void> read_client_frames(std::shared_ptr<SessionState> st) {
  auto end = [&](std::optional<std::pair<std::string_view, std::string_view>> error) {
    st->reader_ended = true;
    st->reader_error = error;
    st->wake_loop();
  };
  for (;;) {
    for (;;) {
      auto next = st->frames.next();
      if (next.status == PluginFrameReader::Status::NeedMore) break;
      if (next.status == PluginFrameReader::Status::Invalid) co_return end(std::nullopt);
      const auto& f = next.frame;
      if (f.type == PluginFrameType::Ping) {
        if (f.payload.size() < 8) co_return end(std::pair{"invalid_ping", "Invalid ping payload"});
        std::array<char, 8> payload;
        std::memcpy(payload.data(), f.payload.data(), 8);
        st->pongs.push_back(payload);
        st->wake_loop();
      } else if (f.type == PluginFrameType::Pong) {
        if (f.payload.size() < 8) co_return end(std::pair{"invalid_pong", "Invalid pong payload"});
        st->last_pong = Clock::now();
      } else {
        co_return end(std::pair{"unexpected_frame", "Only ping/pong frames are accepted after subscribe"});
      }
    }
    while (st->pongs.size() >= kMaxQueuedPongs && !st->finished) {
      st->reader_room.expires_at(Clock::time_point::max());
      co_await st->reader_room.async_wait(kAsTuple);
    }
    if (st->finished) co_return;
    auto room = st->frames.prepare();
    auto [ec, n] = co_await st->socket.async_read_some(asio::buffer(room.data(), room.size()), kAsTuple);
    if (st->finished) co_return;
    if (ec) co_return end(std::nullopt);
    st->frames.commit(n);
  }
}

class ActiveClient {
 public:
  explicit ActiveClient(PluginIpcStats& stats) : stats_(stats) { ++stats_.active_clients; }
  ~ActiveClient() { --stats_.active_clients; }
  ActiveClient(const ActiveClient&) = delete;
  ActiveClient& operator=(const ActiveClient&) = delete;

 private:
  PluginIpcStats& stats_;
};

struct CloseOnExit {
  SessionState& st;
  ~CloseOnExit() { st.close(); }
};

// The subscribed part of a session; returns when it ends, for whatever reason.
asio::awaitable<void> stream_events(std::shared_ptr<SessionState> st, const PluginIpcSettings& settings,
                                    PluginIpcStats& stats, EventBroadcast::Receiver& receiver, std::uint8_t mask) {
  const auto timeout = settings.write_timeout;
  auto next_ping = Clock::now();  // the first ping follows the Subscribed frame at once
  Clock::time_point last_write{};
  std::uint64_t lagged = 0;
  std::vector<std::shared_ptr<const BusEvent>> batch;
  std::vector<iovec> iov;
  std::string pong_frame;
  for (;;) {
    if (st->reader_ended) {
      if (st->reader_error) co_await st->send_error(st->reader_error->first, st->reader_error->second, timeout);
      co_return;
    }

    if (!st->pongs.empty()) {
      pong_frame.clear();
      for (const auto& payload : st->pongs) {
        codec::append_frame_header(pong_frame, kPluginMagic, static_cast<std::uint8_t>(PluginFrameType::Pong), 8);
        pong_frame.append(payload.data(), payload.size());
      }
      st->pongs.clear();
      st->reader_room.cancel();
      if (co_await st->write(pong_frame, timeout) != WriteOutcome::Done) co_return;
      continue;
    }

    auto now = Clock::now();
    if (now >= next_ping) {
      if (now - st->last_pong > settings.heartbeat_timeout) {
        ++stats.heartbeat_timeout_total;
        co_await st->send_error("heartbeat_timeout", "Plugin client did not respond to ping", timeout);
        co_return;
      }
      codec::PayloadWriter now_ms_le;
      now_ms_le.u64(now_ms());
      if (co_await st->write(make_frame(PluginFrameType::Ping, now_ms_le.buffer()), timeout) != WriteOutcome::Done) {
        ++stats.write_timeout_total;
        co_return;
      }
      // Ticks missed while the session was busy follow back to back, as a fixed-rate ticker's do.
      next_ping += settings.ping_interval;
      continue;
    }

    // Events: as many as are ready, up to the batch bounds, in one write; a few events wait until
    // the coalescing span since the last write has passed.
    if (auto pending = receiver.pending(); pending > 0 && pending < kBatchEvents && now < last_write + kCoalesce) {
      st->wake.expires_at(std::min(last_write + kCoalesce, next_ping));
      co_await st->wake.async_wait(kAsTuple);
      continue;
    }
    batch.clear();
    iov.clear();
    std::size_t bytes = 0;
    std::optional<std::uint64_t> lost;
    while (batch.size() < kBatchEvents && bytes < kBatchBytes) {
      auto next = receiver.poll();
      if (next.kind == EventBroadcast::Receiver::Next::Kind::Empty) break;
      if (next.kind == EventBroadcast::Receiver::Next::Kind::Lagged) {
        lost = next.lost;
        break;
      }
      lagged = 0;
      const BusEvent& ev = *next.event;
      if ((ev.mask_bit & mask) == 0) continue;
      if (ev.oversized) {
        ++stats.oversized_event_total;
        continue;
      }
      iov.push_back({const_cast<char*>(ev.frame.data()), ev.frame.size()});
      bytes += ev.frame.size();
      batch.push_back(std::move(next.event));
    }
    if (!iov.empty()) {
      if (co_await write_buffers(st->socket, st->write_timer, iov, Clock::now() + timeout) != WriteOutcome::Done) {
        co_return;
      }
      last_write = Clock::now();
    }
    if (lost) {
      lagged = *lost > std::numeric_limits<std::uint64_t>::max() - lagged ? std::numeric_limits<std::uint64_t>::max()
                                                                           : lagged + *lost;
      if (settings.drop_policy == PluginDropPolicy::Disconnect || lagged > settings.max_lagged_events) {
        ++stats.slow_consumer_disconnect_total;
        co_await st->send_error("slow_consumer", "Plugin client lagged too much behind the event stream", timeout);
        co_return;
      }
      continue;
    }
    if (!batch.empty()) continue;

    // Nothing to do: sleep until the next ping, a publish or a client frame.
    st->wake.expires_at(next_ping);
    receiver.notify(st->wake);
    co_await st->wake.async_wait(kAsTuple);
  }
}

asio::awaitable<void> run_event_bus_session(stream_protocol::socket socket, PluginIpcSettings settings,
                                            PluginIpcStats& stats, AuthFailureTable& failures,
                                            std::unique_ptr<EventBroadcast::Receiver> receiver, Permit permit) {
  ActiveClient active(stats);
  auto st = std::make_shared<SessionState>(std::move(socket));
  CloseOnExit closer{*st};
  const int fd = st->socket.native_handle();
  const auto timeout = settings.write_timeout;
  const auto window = std::chrono::seconds(settings.auth_fail_window_secs);

  auto peer = query_peer_uid(fd);
  const int key = peer ? *peer : 0;

  if (failures.recent_failures(key, window, Clock::now()) >= settings.auth_fail_max_attempts) {
    ++stats.auth_rate_limited_total;
    co_await st->send_error("auth_rate_limited", "Too many failed authentication attempts; retry later", timeout);
    co_return;
  }

  if (settings.acl_same_user) {
    auto uid = query_peer_uid(fd);
    std::optional<ServerError> denied;
    if (!uid) {
      denied = uid.error();
    } else if (auto self = ::geteuid(); static_cast<uid_t>(*uid) != self) {
      denied = ServerError::runtime_error("ACL denied: peer uid " + std::to_string(static_cast<uid_t>(*uid)) +
                                          " does not match server uid " + std::to_string(self));
    }
    if (denied) {
      ++stats.acl_denied_total;
      co_await st->send_error("acl_denied", denied->to_string(), timeout);
      co_return;
    }
  }

  auto request = co_await read_subscribe_by(*st, Clock::now() + settings.subscribe_timeout);
  if (!request) {
    std::string text = request.error().to_string();
    ++(text.find("Plugin subscribe timeout") != std::string::npos ? stats.subscribe_timeout_total
                                                                  : stats.subscribe_invalid_total);
    co_await st->send_error("invalid_subscription", text, timeout);
    co_return;
  }

  if (auto token = check_plugin_token(request->auth_token, settings.auth_token); !token) {
    ++stats.auth_failed_total;
    failures.record_failure(key, window, Clock::now());
    co_await st->send_error("authentication_failed", token.error().to_string(), timeout);
    co_return;
  }
  failures.clear(key);

  const std::uint8_t mask = effective_filter_mask(request->filter_mask);
  receiver->set_mask(mask);
  PluginSubscribed reply;
  reply.filter_mask = mask;
  reply.ping_interval_secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(settings.ping_interval).count());
  reply.heartbeat_timeout_secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(settings.heartbeat_timeout).count());
  if (co_await st->write(make_frame(PluginFrameType::Subscribed, encode_subscribed(reply)), timeout) !=
      WriteOutcome::Done) {
    co_return;
  }

  st->last_pong = Clock::now();
  asio::co_spawn(st->socket.get_executor(), read_client_frames(st), asio::detached);
  co_await stream_events(st, settings, stats, *receiver, mask);
}

}  // namespace

std::string render_plugin_ipc_line(const PluginIpcStats& s) {
  using Counter = std::atomic<std::uint64_t> PluginIpcStats::*;
  static constexpr std::pair<const char*, Counter> kFields[] = {
      {"active_clients", &PluginIpcStats::active_clients},
      {"accepted_total", &PluginIpcStats::accepted_total},
      {"acl_denied_total", &PluginIpcStats::acl_denied_total},
      {"auth_failed_total", &PluginIpcStats::auth_failed_total},
      {"auth_rate_limited_total", &PluginIpcStats::auth_rate_limited_total},
      {"subscribe_invalid_total", &PluginIpcStats::subscribe_invalid_total},
      {"subscribe_timeout_total", &PluginIpcStats::subscribe_timeout_total},
      {"slow_consumer_disconnect_total", &PluginIpcStats::slow_consumer_disconnect_total},
      {"heartbeat_timeout_total", &PluginIpcStats::heartbeat_timeout_total},
      {"write_timeout_total", &PluginIpcStats::write_timeout_total},
      {"oversized_event_total", &PluginIpcStats::oversized_event_total},
  };
  std::string line = "PLUGIN_IPC";
  for (const auto& [name, counter] : kFields) {
    line += ' ';
    line += name;
    line += '=';
    append_decimal(line, (s.*counter).load(std::memory_order_relaxed));
  }
  return line;
}

std::deque<AuthFailureTable::Clock::time_point>& AuthFailureTable::pruned(int uid, std::chrono::seconds window,
                                                                          Clock::time_point now) {
  auto& q = failures_[uid];
  while (!q.empty() && q.front() < now && now - q.front() > window) q.pop_front();
  return q;
}

std::size_t AuthFailureTable::recent_failures(int uid, std::chrono::seconds window, Clock::time_point now) {
  return pruned(uid, window, now).size();
}

void AuthFailureTable::record_failure(int uid, std::chrono::seconds window, Clock::time_point now) {
  pruned(uid, window, now).push_back(now);
}

Result<void> check_plugin_token(const std::optional<std::string>& sent, const std::optional<std::string>& configured) {
  if (!configured) return {};
  if (!sent) return fail(ServerError::runtime_error("Missing auth token in plugin subscribe request"));
  if (*sent != *configured) return fail(ServerError::runtime_error("Invalid plugin auth token"));
  return {};
}

Result<int> query_peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return fail(ServerError::runtime_error("Failed to query SO_PEERCRED: " + os_error_text(errno)));
  }
  return static_cast<int>(cred.uid);
}

asio::awaitable<void> serve_event_bus(stream_protocol::acceptor& listener, EventBroadcast& bus,
                                      const PluginIpcSettings& settings, PluginIpcStats& stats,
                                      AuthFailureTable& failures) {
  auto ex = co_await asio::this_coro::executor;
  auto permits = std::make_shared<ClientPermits>(ex, settings.max_clients);
  asio::steady_timer pause(ex);
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(kAsTuple);
    if (ec) {
      // Running out of descriptors or memory passes; a closed or broken listener does not.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
          ec.value() == ENFILE) {
        pause.expires_after(kAcceptRetry);
        co_await pause.async_wait(kAsTuple);
        continue;
      }
      co_return;
    }
    ++stats.accepted_total;
    co_await permits->acquire();
    asio::co_spawn(ex,
                   run_event_bus_session(std::move(socket), settings, stats, failures, bus.subscribe(), Permit(permits)),
                   asio::detached);
  }
}

}  // namespace mervane
