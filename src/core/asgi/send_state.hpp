// The shared per-request records between the ASGI request entry (runtime threads, never holding the
// interpreter lock) and the ASGI callables (Python threads): what the application sent, the
// completion of the response, and the request body it reads.
//
// Lock order: a Python thread holds the interpreter lock first and then takes a state's mutex; the
// request entry never takes the interpreter lock while it holds one. Nothing in this file includes
// Python: Python objects parked in a SendState (the scope, futures waiting for the end of the
// response) sit behind the opaque PyParking, whose destructor may run on any thread.
#pragma once

#include <asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"

namespace mervane::asgi {

// One buffered `http.response.start`.
struct StartEvent {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
};
// One buffered `http.response.body`.
struct BodyEvent {
  std::string body;
  bool more_body = false;
};
using SendEvent = std::variant<StartEvent, BodyEvent>;
using EventList = std::vector<SendEvent>;

// Python-side objects owned by a SendState; defined by the bridge.
struct PyParking {
  virtual ~PyParking() = default;
};

// Reused events lists, one pool per worker. Thread-safe.
class SendBufferPool {
 public:
  explicit SendBufferPool(std::size_t max_kept) : max_kept_(max_kept == 0 ? 1 : max_kept) {}
  // The most recently returned list, or a new empty one.
  EventList take();
  // Keeps the (cleared) list when fewer than max_kept are held, else frees it.
  void give_back(EventList list);
  std::size_t size() const;
  std::size_t max_kept() const noexcept { return max_kept_; }

 private:
  mutable std::mutex m_;
  std::vector<EventList> lists_;
  std::size_t max_kept_;
};

// What the application sent for one request and whether the response is complete. Thread-safe
// through `mutex`; every field below it is guarded by it.
struct SendState {
  explicit SendState(EventList list) : events(std::move(list)) {}
  ~SendState();
  SendState(const SendState&) = delete;
  SendState& operator=(const SendState&) = delete;

  std::mutex mutex;
  EventList events;
  bool consumed = false;     // the request entry took `events`; further sends are refused
  bool done = false;         // the completion was fired
  bool sender = true;        // the completion has not been fired yet
  bool abandoned = false;    // the request entry stopped waiting (time-out or dropped)
  // Why the application side ended the request without a final body (it raised, returned early,
  // or could not be started). The request entry answers it instead of converting the events.
  std::optional<ServerError> failure;
  // Armed while the request entry waits: cancelling it wakes the waiter. Only touched under
  // `mutex`; the waiter disarms it before its frame ends.
  asio::steady_timer* waiter = nullptr;
  std::unique_ptr<PyParking> parked;

  // Fires the completion (once) and wakes a waiting request entry. Requires `mutex`.
  // Returns true when this call fired it.
  bool fire_locked() noexcept;
};

// The request body as the application reads it, in chunks. Thread-safe.
struct ReceiveState {
  explicit ReceiveState(Bytes b) : body(std::move(b)) {}
  std::mutex mutex;
  Bytes body;  // the request body, shared with the engine's request; empty when it had none
  std::uint64_t offset = 0;
  bool started = false;
};

}  // namespace mervane::asgi
