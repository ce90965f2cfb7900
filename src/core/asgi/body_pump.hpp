// The engine side of a request body that is still arriving: moves what the connection received into
// the request's ReceiveState, as long as the application has room for it, and learns when the
// client has gone.
//
// It runs on the connection's executor, first inside the request entry (while the response is
// awaited) and then inside the response's body stream (while it is written); it never blocks and
// never takes the interpreter lock: waiting receives are woken through the bridge's hooks. Not
// thread-safe: one task uses it at a time.
#pragma once

#include <memory>

#include "core/asgi/send_state.hpp"
#include "core/error.hpp"
#include "core/http/request_body.hpp"

namespace mervane::asgi {

class BodyPump {
 public:
  BodyPump() = default;  // a request without a source: nothing to pump
  BodyPump(RequestBodySource* source, std::shared_ptr<ReceiveState> receive, std::shared_ptr<SendState> send,
           BridgeHooks hooks);
  // A pump for a request whose body is complete already: it only watches `source` for the client
  // leaving (see run).
  static BodyPump watching(RequestBodySource* source, std::shared_ptr<ReceiveState> receive,
                           std::shared_ptr<SendState> send, BridgeHooks hooks);
  BodyPump(BodyPump&& other) noexcept;
  // Detaches this pump's source first.
  BodyPump& operator=(BodyPump&& other) noexcept;
  BodyPump(const BodyPump&) = delete;
  ~BodyPump();

  // Takes what arrived while the application has room, and asks the source for more (waking
  // `waker` when there is). Once the body is complete, with `watch`, it asks the source to tell
  // when the client leaves. Returns whether bytes moved towards the application, or the error
  // that ended the body (ConnectionError once the client has gone, the source's errors).
  Result<bool> run(BodyWaker* waker, bool watch);
  // No more wake-ups (the waker goes away).
  void detach() noexcept;

 private:
  RequestBodySource* source_ = nullptr;
  std::shared_ptr<ReceiveState> receive_;
  std::shared_ptr<SendState> send_;
  BridgeHooks hooks_;
  bool ended_ = false;
};

}  // namespace mervane::asgi
