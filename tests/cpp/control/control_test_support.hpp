// Helpers of the control-socket tests: a raw frame client, a Unix listener, and the shared state
// of a master without workers whose command queue a test answers itself.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "core/codec/socket_frame.hpp"
#include "core/control/control_actions.hpp"
#include "core/control/control_frame.hpp"
#include "core/runtime/unique_fd.hpp"

namespace mervane::control::testing {

inline UniqueFd connect_unix(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  // No test waits for ever on a server that stays silent.
  timeval tv{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

inline UniqueFd listen_unix(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ::unlink(path.c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 16) != 0) {
    return UniqueFd();
  }
  return fd;
}

inline std::string frame_bytes(std::uint8_t type, std::string_view payload, std::string_view magic = "MRVC") {
  std::string out;
  codec::append_frame_header(out, magic, type, static_cast<std::uint32_t>(payload.size()));
  out += payload;
  return out;
}

// A control client that speaks frames directly, so that tests can send what a real client never
// would.
class RawClient {
 public:
  explicit RawClient(const std::string& path) : fd_(connect_unix(path)) {}
  bool connected() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }

  void send_raw(std::string_view bytes) const {
    (void)!::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  void send(ControlFrameType type, std::string_view payload) const {
    send_raw(frame_bytes(static_cast<std::uint8_t>(type), payload));
  }
  // The next frame; nullopt when the server closed the connection (or stayed silent for 5 s).
  std::optional<ControlFrame> read() const {
    auto f = read_control_frame(fd_.get());
    if (!f) return std::nullopt;
    return std::move(*f);
  }
  // True when the server closed the connection with no (further) frame.
  bool closed() const { return !read().has_value(); }

  void subscribe(std::optional<std::string> token = std::nullopt) const {
    std::string hello;
    encode(hello, ControlSubscribeRequest{std::move(token), "test"});
    send(ControlFrameType::Subscribe, hello);
  }
  // Subscribes and expects the Subscribed frame.
  bool subscribed(std::optional<std::string> token = std::nullopt) const {
    subscribe(std::move(token));
    auto f = read();
    return f && f->type == static_cast<std::uint8_t>(ControlFrameType::Subscribed) && f->payload == "\x01";
  }
  std::optional<ControlResponse> request(ControlRequest r) const {
    std::string payload;
    encode(payload, r);
    send(ControlFrameType::Action, payload);
    auto f = read();
    if (!f || f->type != static_cast<std::uint8_t>(ControlFrameType::ActionResponse)) return std::nullopt;
    auto decoded = decode_response(f->payload);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
  }

 private:
  UniqueFd fd_;
};

inline std::optional<ControlError> error_frame(const std::optional<ControlFrame>& f) {
  if (!f || f->type != static_cast<std::uint8_t>(ControlFrameType::Error)) return std::nullopt;
  auto e = codec::decode_error_payload(f->payload);
  if (!e) return std::nullopt;
  return std::move(*e);
}

// A master's shared state with no monitor loop; answer() stands in for one.
struct FakeMaster {
  ControlState state;
  explicit FakeMaster(ServerConfig config = default_server_config()) {
    state.config = std::make_shared<LockedConfig>(std::move(config));
    state.snapshots = std::make_shared<SnapshotList>();
    state.commands = std::make_shared<CommandQueue>();
    state.started = std::chrono::steady_clock::now();
    state.master_pid = static_cast<std::uint32_t>(::getpid());
  }
  // Answers every command that arrives within `wait` with `reply`; returns the commands.
  std::vector<MasterCommand> answer(CommandReply reply, std::chrono::milliseconds wait = std::chrono::seconds(5),
                                    std::size_t expected = 1) const {
    std::vector<MasterCommand> seen;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (seen.size() < expected && std::chrono::steady_clock::now() < deadline) {
      for (auto& c : state.commands->take_all()) {
        c.reply.send(reply);
        seen.push_back(std::move(c));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return seen;
  }
};

}  // namespace mervane::control::testing
