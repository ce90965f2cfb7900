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
#include "core/http/request.hpp"

namespace mervane::asgi {

// A copy of the engine's request: it shares the engine's storage (no bytes are copied) and keeps
// it alive until the job is released.
using AsgiRequest = HttpRequest;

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
  // AcceptedWake: taken, and the lane's consumer is to be told through wake(), which the caller
  // may put off until it has done what it has at hand (the other requests its thread has ready),
  // so that one wake-up carries them all and none preempts the thread in the middle of them.
  enum class Submit { Accepted, AcceptedWake, Full, Closed };
  virtual ~DispatchLane() = default;
  // Hands the job over without blocking. Full and Closed leave `job` with the caller.
  virtual Submit try_submit(AsgiJob& job) = 0;
  virtual void wake() noexcept {}
};

}  // namespace mervane::asgi
