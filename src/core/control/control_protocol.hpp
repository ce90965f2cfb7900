// The records of the control socket and their payload encoding (see codec/payload.hpp), shared by
// the master's control server and the client. Pure: no I/O.
//
// A connection starts with the client's Subscribe frame, answered by Subscribed (one byte, 1) or
// by an Error frame and the end of the connection. Then the client sends Action frames, each
// answered by exactly one ActionResponse carrying the same request id, and Ping frames, answered
// by a Pong with the Ping's first 8 payload bytes. The server sends Error frames only just before
// it closes a connection.
//
// Frames use the shared 12-byte header (codec/socket_frame.hpp) with the magic "MRVC"; neither
// side sends or reads a payload over codec::kMaxFramePayload bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/codec/socket_frame.hpp"
#include "core/error.hpp"
#include "core/runtime/worker_snapshot.hpp"

namespace mervane::control {

inline constexpr std::string_view kControlMagic = "MRVC";

enum class ControlFrameType : std::uint8_t {
  Subscribe = 1,
  Subscribed = 2,
  Action = 3,
  ActionResponse = 4,
  Error = 5,
  Ping = 6,
  Pong = 7,
};
inline constexpr std::uint8_t kMaxControlFrameType = 7;
// A Ping payload carries at least this many bytes; the Pong echoes exactly these.
inline constexpr std::size_t kPingBytes = 8;

struct ControlSubscribeRequest {
  std::optional<std::string> auth_token;
  std::optional<std::string> client_name;  // not used by the server
  friend bool operator==(const ControlSubscribeRequest&, const ControlSubscribeRequest&) = default;
};

enum class ControlAction : std::uint32_t { Status = 0, Workers, Reload, Config, Scale, Restart, Shutdown };
inline constexpr std::uint32_t kControlActionCount = 7;
// "status", "workers", "reload", "config", "scale", "restart", "shutdown".
std::string_view to_string(ControlAction action) noexcept;

struct ScaleToRequest {
  std::uint64_t workers = 0;
  friend bool operator==(const ScaleToRequest&, const ScaleToRequest&) = default;
};
struct RestartWorkerRequest {
  std::optional<std::uint32_t> id;  // absent: every worker
  bool graceful = true;
  friend bool operator==(const RestartWorkerRequest&, const RestartWorkerRequest&) = default;
};
struct ShutdownRequest {
  bool graceful = true;
  friend bool operator==(const ShutdownRequest&, const ShutdownRequest&) = default;
};
struct ReloadConfigRequest {
  std::optional<std::string> path;  // absent: the file the running configuration came from
  bool rolling = true;
  friend bool operator==(const ReloadConfigRequest&, const ReloadConfigRequest&) = default;
};
// Variant indexes 0 ScaleTo, 1 RestartWorker, 2 Shutdown, 3 ReloadConfig.
using ControlRequestPayload = std::variant<ScaleToRequest, RestartWorkerRequest, ShutdownRequest, ReloadConfigRequest>;

struct ControlRequest {
  std::uint64_t request_id = 0;
  ControlAction action = ControlAction::Status;
  std::optional<ControlRequestPayload> payload;
  friend bool operator==(const ControlRequest&, const ControlRequest&) = default;
};

enum class ControlStatus : std::uint32_t { Ok = 0, Error = 1 };

struct StatusSnapshot {
  std::string version;
  std::uint32_t pid = 0;
  std::string bind_addr;
  std::uint64_t worker_count = 0;
  std::string worker_class;
  std::string app_module;
  std::string app_callable;
  std::uint64_t uptime_secs = 0;
  friend bool operator==(const StatusSnapshot&, const StatusSnapshot&) = default;
};
// A reply kind the server never sends; clients decode it and treat it as unexpected.
struct AckPayload {
  bool ok = false;
  std::string message;
  friend bool operator==(const AckPayload&, const AckPayload&) = default;
};
struct ConfigText {
  std::string text;  // the running configuration as flat TOML
  friend bool operator==(const ConfigText&, const ConfigText&) = default;
};
struct MessageText {
  std::string text;  // the master's answer to a command
  friend bool operator==(const MessageText&, const MessageText&) = default;
};
// Variant indexes 0 Status, 1 Workers, 2 Ack, 3 Config, 4 Message.
using ControlResponsePayload =
    std::variant<StatusSnapshot, std::vector<WorkerSnapshot>, AckPayload, ConfigText, MessageText>;

// The payload of an Error frame, and the error of a failed ActionResponse.
using ControlError = codec::RemoteError;

struct ControlResponse {
  std::uint64_t request_id = 0;
  ControlStatus status = ControlStatus::Ok;
  std::optional<ControlResponsePayload> payload;  // present on success
  std::optional<ControlError> error;              // present exactly when status is Error
  friend bool operator==(const ControlResponse&, const ControlResponse&) = default;
};

// Error codes and their fixed messages.
inline constexpr std::string_view kInvalidSubscription = "invalid_subscription";
inline constexpr std::string_view kInvalidSubscriptionMessage = "Expected subscribe frame as first control message";
inline constexpr std::string_view kAuthenticationFailed = "authentication_failed";
inline constexpr std::string_view kAuthenticationFailedMessage = "Invalid control auth token";
inline constexpr std::string_view kUnexpectedFrame = "unexpected_frame";
inline constexpr std::string_view kUnexpectedFrameMessage = "Only action/ping/pong frames are accepted after subscribe";
inline constexpr std::string_view kMissingPayload = "missing_payload";  // message: "{Variant} payload required"
inline constexpr std::string_view kMissingConfigPath = "missing_config_path";
inline constexpr std::string_view kMissingConfigPathMessage = "No config path available; provide a path";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kTimeoutMessage = "Command timed out";
inline constexpr std::string_view kCommandFailed = "command_failed";  // message: the master's own text

// A failed response: status Error, no payload, error {code, message}.
ControlResponse error_response(std::uint64_t request_id, std::string_view code, std::string message);
// A successful response carrying `payload`.
ControlResponse ok_response(std::uint64_t request_id, ControlResponsePayload payload);

// Encoders append to `out`. Decoders read the fields they expect and ignore bytes after them;
// errors are the payload reader's SerializationError (data ending early, a tag or boolean byte
// other than 0 or 1, a variant index out of range, invalid UTF-8).
void encode(std::string& out, const ControlSubscribeRequest& v);
void encode(std::string& out, const ControlRequest& v);
void encode(std::string& out, const ControlResponse& v);
Result<ControlSubscribeRequest> decode_subscribe_request(std::string_view payload);
Result<ControlRequest> decode_request(std::string_view payload);
Result<ControlResponse> decode_response(std::string_view payload);

}  // namespace mervane::control
