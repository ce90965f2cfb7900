// What the ASGI request entry hands a dispatch lane for one request, and the lane interface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/asgi/profiler.hpp"
#include "core/asgi/send_state.hpp"
#include "core/error.hpp"

namespace mervane::asgi {

// The request as the scope needs it. Owned by the job, so it outlives the engine's request.
struct AsgiRequest {
  std::string method;                 // upper case, e.g. "GET"
  std::uint8_t version = 2;           // HttpVersion: 1 HTTP/1.0, 2 HTTP/1.1, 3 HTTP/2
  std::string path;                   // raw target bytes before the first "?"
  std::optional<std::string> query;   // bytes after the "?"
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, arrival order
  std::string peer_ip;                // RFC 5952 text for IPv6, no brackets
  std::uint16_t peer_port = 0;
  bool tls = false;
};

struct SendHandle {
  std::shared_ptr<SendState> state;
  std::shared_ptr<SendBufferPool> pool;
  SharedProfile profile;
};

struct AsgiJob {
  AsgiRequest request;
  std::shared_ptr<ReceiveState> receive_state;
  SharedProfile receive_profile;
  SendHandle send_handle;
};

// A dispatch lane: carries jobs to the event-loop thread. Thread-safe.
class DispatchLane {
 public:
  enum class Submit { Accepted, Full, Closed };
  virtual ~DispatchLane() = default;
  // Hands the job over without blocking. Full and Closed leave `job` with the caller.
  virtual Submit try_submit(AsgiJob& job) = 0;
};

}  // namespace mervane::asgi
