// The shared per-request records between the ASGI request entry (runtime threads, never holding the
// interpreter lock) and the ASGI callables (Python threads): what the application sent, the
// completion of the response, and the request body it reads.
//
// Lock order: a Python thread holds the interpreter lock first and then takes a state's mutex; the
// request entry never takes the interpreter lock while it holds one. Nothing in this file includes
// Python: Python objects parked in a SendState (the scope, futures waiting for the end of the
// response) sit behind the opaque PyParking, whose destructor may run on any thread.
#pragma once

#include <asio/execution_context.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/asgi/entry_wait.hpp"
#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/http/request_body.hpp"
#include "core/http/response.hpp"

namespace mervane::asgi {

// One buffered `http.response.start`. Its headers are as the application sent them (names in
// any case, not yet checked), in the header map's own entries, which the response adopts.
struct StartEvent {
  std::uint16_t status = 0;
  std::vector<HeaderMap::Entry> headers;
};
// One buffered `http.response.body`.
struct BodyEvent {
  Bytes body;
  bool more_body = false;
};
using SendEvent = std::variant<StartEvent, BodyEvent>;
using EventList = std::vector<SendEvent>;

// Python-side objects owned by a SendState; defined by the bridge, which makes it in the state's
// own room for it (SendState::parking_room): the bridge makes it on the event-loop thread and the
// state mostly ends on a runtime thread, and a block allocated on one thread and freed on another
// takes the allocator's slow path on both.
struct PyParking {
  virtual ~PyParking() = default;
};
inline constexpr std::size_t kPyParkingRoom = 64;
// Ends a PyParking made in place; its room goes with its SendState.
struct PyParkingEnd {
  void operator()(PyParking* p) const noexcept { p->~PyParking(); }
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

struct SendState;

// Where the application side leaves the requests whose engine wait it wakes, one inbox per
// execution context (an io_context per runtime thread in the async worker). The first request left
// posts one drain to the context; the requests left before it runs are woken by that same drain,
// on the context's own thread. So a runtime thread is woken once for a burst of completions, and
// the waits are woken by their own thread instead of contending with it for its scheduler.
class WakeInbox final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit WakeInbox(asio::execution_context& context);
  // The inbox of the context `executor` runs on, found once per thread and context.
  static WakeInbox& of(const asio::any_io_executor& executor);
  // Leaves `state` to be woken. Thread-safe. False when the context is going away: the caller
  // wakes the waiter itself.
  bool leave(std::shared_ptr<SendState> state);

  // On a thread that holds its drains (the event-loop thread, between two passes of its loop),
  // the drains its wake-ups call for wait until release_held: each runtime thread is then woken
  // once per pass instead of once per completion, and none preempts the pass.
  static void hold_drains_on_this_thread(bool hold) noexcept;
  static void release_held();

 private:
  void shutdown() override;
  void drain();
  void post_drain(const asio::any_io_executor& target);

  std::mutex mutex_;
  std::vector<std::shared_ptr<SendState>> pending_;
  std::vector<std::shared_ptr<SendState>> spare_;  // the drained list, kept for its storage
  bool posted_ = false;
  asio::any_io_executor executor_;  // where drains are posted; set by the first arm
};

// A response's body bytes that the application may have sent and the connection not yet taken;
// a `more_body` send that goes beyond it waits until the connection has written enough.
inline constexpr std::size_t kSendWindow = 256 * 1024;
// A streamed request body's bytes that the engine may take from the client before the
// application has received them; beyond it the client waits (TCP or HTTP/2 flow control).
inline constexpr std::size_t kReceiveWindow = 1024 * 1024;
// The most bytes of one http.request message.
inline constexpr std::size_t kReceivePiece = 64 * 1024;

// What the application sent for one request and whether the response is complete. Thread-safe
// through `mutex`; every field below it is guarded by it.
//
// A response is buffered until its final body (the common, fast case), unless it outgrows
// kSendWindow or the application yields to its event loop in the middle of the body (a stream,
// server-sent events): the request entry then hands the head to the engine and the body follows
// chunk by chunk (`streaming`).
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
  // The request answered, named where an application failure is reported, also when that comes
  // after the response is complete: its method, and its path (sharing the request's storage).
  HttpMethod method = HttpMethod::GET;
  Bytes path;
  // Armed while the engine waits (the request entry for the response, the body stream for its
  // next chunk): waking it resumes the waiter. Only touched under `mutex`; the waiter disarms it
  // before its frame ends. `inbox` (set with it) is where a wake-up is left for the waiter's own
  // thread; `self` lets a wake-up keep the state alive until then.
  EntryWait* waiter = nullptr;
  WakeInbox* inbox = nullptr;
  std::weak_ptr<SendState> self;
  alignas(std::max_align_t) unsigned char parking_room[kPyParkingRoom];
  std::unique_ptr<PyParking, PyParkingEnd> parked;  // made in parking_room on first use

  bool streaming = false;         // the engine takes body events as they come
  bool flush = false;             // the application yielded mid-body: stream what it sent
  bool flush_scheduled = false;   // the Python side will look again once the application yields
  std::size_t pending_bytes = 0;  // body bytes sent and not yet handed to the connection
  std::size_t send_waiters = 0;   // sends waiting for pending_bytes to fall (parked on the Python side)
  std::size_t receive_waiters = 0;  // receives waiting for the request body or its end (parked)
  bool nudged = false;            // the application made room for more of the request body
  // A receive waits after the whole body (the application listens for the client leaving): the
  // engine then watches the connection, so that the client closing or resetting it is reported.
  bool listening = false;

  // Fires the completion (once) and wakes a waiting request entry. Requires `mutex`.
  // Returns true when this call fired it.
  bool fire_locked() noexcept;
  // Wakes the engine if it waits. Requires `mutex`.
  void wake_locked() noexcept;
};

// What the engine side calls on the application side, without the interpreter lock and without
// any state's lock held (the bridge takes what it needs).
struct BridgeHooks {
  // The request will get no (further) response: the client left or the server gave up. Waiting
  // receives report a disconnect; waiting sends fail.
  void (*abandoned)(SendState&) = nullptr;
  // The connection took enough of the body: waiting sends may go on.
  void (*send_room)(SendState&) = nullptr;
  // More of the request body (or its end, or its failure) is there for waiting receives.
  void (*body_ready)(SendState&) = nullptr;
};

// The request body as the application reads it, in chunks. Thread-safe.
//
// A body read before the call is handed out from `body`. A body still arriving (`streaming`)
// comes in pieces that the engine takes from the connection while fewer than kReceiveWindow bytes
// wait here (and while the connection's budget, when it keeps one, has room); a receive that takes
// the queue back to half the window nudges the engine. Queued bytes go back to the budget as they
// are received, or when the state goes.
struct ReceiveState {
  explicit ReceiveState(Bytes b) : body(std::move(b)) {}
  ~ReceiveState() {
    if (budget) budget->release(queued);
  }
  ReceiveState(const ReceiveState&) = delete;
  ReceiveState& operator=(const ReceiveState&) = delete;
  std::mutex mutex;
  std::shared_ptr<BodyBudget> budget;  // set before the state is shared; never changed after
  Bytes body;  // the request body, shared with the engine's request; empty when it had none,
               // and once receive has handed all of it out
  std::uint64_t offset = 0;
  bool started = false;

  bool streaming = false;
  // Arrived and not yet received: pieces[first..]. A vector and not a deque, which would allocate
  // for every request, streamed or not.
  std::vector<Bytes> pieces;
  std::size_t first = 0;
  std::size_t queued = 0;  // their bytes
  bool ended = false;        // the last piece is in `pieces` or was received
  bool end_given = false;    // the message with more_body False was handed out
  bool failed = false;       // the body broke off (the client left): receive reports a disconnect
  bool engine_waits = false;  // the engine stopped taking pieces for want of room

  bool has_piece() const noexcept { return first < pieces.size(); }
  Bytes take_piece() {
    Bytes b = std::move(pieces[first++]);
    if (first == pieces.size()) {
      pieces.clear();
      first = 0;
    }
    return b;
  }
};

}  // namespace mervane::asgi
