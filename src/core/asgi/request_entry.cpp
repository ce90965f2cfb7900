#include "core/asgi/request_entry.hpp"

#include "core/asgi/body_pump.hpp"
#include "core/asgi/entry_wait.hpp"
#include "core/http/app_bridge.hpp"

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/bind_executor.hpp>
#include <asio/execution/context_as.hpp>
#include <asio/query.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>

namespace mervane::asgi {
namespace {

// The most header pairs one response may carry (the engine's header map holds 32,768 entries).
constexpr std::size_t kMaxResponseHeaders = 24576;

using Clock = std::chrono::steady_clock;

Clock::time_point deadline_after(std::chrono::milliseconds t) {
  const auto now = Clock::now();
  const auto room = Clock::time_point::max() - now;
  if (std::chrono::duration_cast<std::chrono::milliseconds>(room) <= t) return Clock::time_point::max();
  return now + t;
}

// Wakes the engine's wait when a request body source has news: runs on the connection's
// executor, like the wait itself, so it needs no lock.
struct EntryWaker final : BodyWaker {
  EntryWait* wait = nullptr;
  bool news = false;
  void wake() noexcept override {
    news = true;
    if (wait) wait->wake();
  }
};

// The inbox and wait list of the context `ex` runs on. A lookup in the context's service registry
// takes its lock and searches it: a thread does it once for the context it serves, and again only
// after some context went away.
std::pair<WakeInbox*, WaitList*> wait_services(const asio::any_io_executor& ex) {
  thread_local const asio::execution_context* t_context = nullptr;
  thread_local std::uint64_t t_generation = 0;
  thread_local std::pair<WakeInbox*, WaitList*> t_services{};
  const asio::execution_context* context = &asio::query(ex, asio::execution::context_as<asio::execution_context&>);
  const std::uint64_t generation = WaitList::generation();
  if (context != t_context || generation != t_generation || !t_services.first) {
    t_services = {&WakeInbox::of(ex), &WaitList::of(ex)};
    t_context = context;
    t_generation = generation;
  }
  return t_services;
}

// One suspension of an engine wait: until `ready(state)` holds (checked under the state's lock),
// the waker has news, the application made room for more of the request body, the wait is woken
// otherwise, or the deadline passes. The Python side wakes the wait (through the thread's
// WakeInbox), always deciding under the lock, so a wake-up between the check and the wait cannot
// be lost; the waker runs on this executor and cannot interleave either.
//
// The waiter awaits the operation itself (`co_await armed.suspend(...)`): a coroutine of its own
// around it would cost a frame and a resumption per request. The guard disarms when it goes, also
// when the waiter's frame is destroyed while suspended, so a late wake-up never touches a dead
// wait; after a resumption (`resumed()`) it also clears the news it reported.
class ArmedWait {
 public:
  ArmedWait(SendState& state, EntryWait& wait, EntryWaker& waker) noexcept : state_(state), wait_(wait), waker_(waker) {
    waker_.wait = &wait_;
  }
  ArmedWait(const ArmedWait&) = delete;
  ArmedWait& operator=(const ArmedWait&) = delete;
  ~ArmedWait() {
    waker_.wait = nullptr;
    if (resumed_) waker_.news = false;
    std::lock_guard lk(state_.mutex);
    state_.waiter = nullptr;
    if (resumed_) state_.nudged = false;
  }

  template <class Ready>
  auto suspend(Clock::time_point deadline, Ready ready) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, deadline, ready](WaitResume resume) {
          const auto [inbox_ptr, list_ptr] = wait_services(asio::get_associated_executor(resume));
          std::lock_guard lk(state_.mutex);
          if (ready(state_) || state_.nudged || waker_.news) {
            list_ptr->arm(wait_, std::move(resume), Clock::time_point::min());
          } else {
            state_.waiter = &wait_;
            state_.inbox = inbox_ptr;
            list_ptr->arm(wait_, std::move(resume), deadline);
          }
        },
        asio::use_awaitable);
  }
  void resumed() noexcept { resumed_ = true; }

 private:
  SendState& state_;
  EntryWait& wait_;
  EntryWaker& waker_;
  bool resumed_ = false;
};

struct RequestRecords {
  RequestRecords(Bytes body, bool streaming, EventList events) : receive(std::move(body)), send(std::move(events)) {
    receive.streaming = streaming;
  }
  ReceiveState receive;
  SendState send;
};

// Returns the permit when the request entry ends, however it ends.
struct Permit {
  AsyncSemaphore* sem;
  ~Permit() {
    if (sem) sem->release();
  }
};

// Tells the application side when the entry gives up on a request that is not complete.
struct AbandonGuard {
  ExecutorCore& ex;
  SendState& state;
  bool armed = true;
  ~AbandonGuard() {
    if (!armed) return;
    bool notify = false;
    {
      std::lock_guard lk(state.mutex);
      state.abandoned = true;
      notify = !state.done;
    }
    if (notify && ex.hooks.abandoned) ex.hooks.abandoned(state);
  }
};

}  // namespace

std::uint64_t timeout_seconds(std::chrono::milliseconds t) noexcept {
  const auto s = static_cast<std::uint64_t>(t.count()) / 1000;
  return s == 0 ? 1 : s;
}

namespace {

// The chunks of a body of two or more chunks, yielded in order. Never fails.
class ChunkStream final : public AsyncBodyStream {
 public:
  explicit ChunkStream(std::vector<Bytes> chunks) : chunks_(std::move(chunks)) {}
  asio::awaitable<Result<std::optional<Bytes>>> next() override {
    if (next_ == chunks_.size()) co_return std::optional<Bytes>();
    co_return std::optional<Bytes>(std::move(chunks_[next_++]));
  }
  std::optional<std::size_t> remaining() const override { return chunks_.size() - next_; }

 private:
  std::vector<Bytes> chunks_;
  std::size_t next_ = 0;
};

}  // namespace

namespace {

// Sets the status and headers of a start. Repeated names are all kept and names are lower-cased.
// A CR, LF or NUL would let the application inject a header or split the response: answered 500
// instead. Other invalid pairs are dropped, never sent.
Result<void> apply_start(StartEvent& start, HttpResponse& out) {
  if (start.status < 100 || start.status > 999)
    return fail(ServerError::asgi_protocol_error("Invalid status code: " + std::to_string(start.status)));
  if (start.headers.size() > kMaxResponseHeaders)
    return fail(ServerError::asgi_protocol_error("Too many response headers: " + std::to_string(start.headers.size())));
  out.status = start.status;
  return out.append_headers(std::move(start.headers));
}

// Walks the events in order: the start sets the status and headers of `out`, each body goes to
// `on_body`, and the first final body ends the walk (later events are never examined). Errors:
// AsgiProtocolError "http.response.start sent twice", "http.response.body sent before
// http.response.start", "No http.response.start event received", and those of apply_start.
template <class OnBody>
Result<void> walk_events(EventList& events, HttpResponse& out, OnBody on_body) {
  bool started = false;
  for (auto& ev : events) {
    if (auto* start = std::get_if<StartEvent>(&ev)) {
      if (started) return fail(ServerError::asgi_protocol_error("http.response.start sent twice"));
      if (auto r = apply_start(*start, out); !r) return r;
      started = true;
      continue;
    }
    if (!started) return fail(ServerError::asgi_protocol_error("http.response.body sent before http.response.start"));
    auto& body = std::get<BodyEvent>(ev);
    on_body(body);
    if (!body.more_body) break;
  }
  if (!started) return fail(ServerError::asgi_protocol_error("No http.response.start event received"));
  return {};
}

// The body of a streamed response: the chunks sent before the head went out, then each chunk as
// the application sends it. Taking a chunk means the connection wrote the one before, so the
// bytes it hands out leave the application's send window. Used by one connection task at a time.
class EventStream final : public AsyncBodyStream {
 public:
  EventStream(std::shared_ptr<SendState> state, std::vector<Bytes> first, BridgeHooks hooks, BodyPump pump)
      : state_(std::move(state)), ready_(std::move(first)), hooks_(hooks), pump_(std::move(pump)) {}

  ~EventStream() override {
    pump_.detach();
    bool notify;
    {
      std::lock_guard lk(state_->mutex);
      state_->waiter = nullptr;
      notify = !finished_ && !state_->abandoned;
      if (notify) state_->abandoned = true;
      state_->pending_bytes = 0;
    }
    if (notify && hooks_.abandoned) hooks_.abandoned(*state_);
  }

  asio::awaitable<Result<std::optional<Bytes>>> next() override {
    for (;;) {
      if (next_ < ready_.size()) {
        Bytes chunk = std::move(ready_[next_++]);
        handed_out(chunk.size());
        co_return std::optional<Bytes>(std::move(chunk));
      }
      if (finished_) co_return std::optional<Bytes>();
      if (auto taken = take(); !taken) co_return fail(std::move(taken.error()));
      // The request body goes on arriving while the response streams, and the client leaving
      // ends the stream.
      if (auto moved = pump_.run(&waker_, true); !moved) co_return fail(std::move(moved.error()));
      if (next_ < ready_.size() || finished_) continue;
      ArmedWait armed(*state_, wait_, waker_);
      co_await armed.suspend(Clock::time_point::max(), [](const SendState& s) { return !s.events.empty() || s.done; });
      armed.resumed();
    }
  }

 private:
  // Moves what the application sent since the last call into `ready_`.
  Result<void> take() {
    ready_.clear();
    next_ = 0;
    std::lock_guard lk(state_->mutex);
    for (auto& ev : state_->events) {
      if (finished_) break;  // events after the final body are never examined
      if (std::holds_alternative<StartEvent>(ev))
        return fail(failure_of(ServerError::asgi_protocol_error("http.response.start sent twice")));
      auto& body = std::get<BodyEvent>(ev);
      if (!body.body.empty()) ready_.push_back(std::move(body.body));
      if (!body.more_body) finished_ = true;
    }
    state_->events.clear();
    if (finished_) {
      state_->consumed = true;
    } else if (state_->done && ready_.empty()) {
      // The application side ended the request without a final body.
      if (state_->failure) return fail(failure_of(*state_->failure));
      return fail(failure_of(ServerError::asgi_protocol_error("application returned without completing the response")));
    }
    return {};
  }

  // The application's failure, reported naming its request (fixed before the state was shared).
  ServerError failure_of(ServerError error) const {
    return application_failure(std::move(error), state_->method, state_->path.view());
  }

  void handed_out(std::size_t n) {
    bool room;
    {
      std::lock_guard lk(state_->mutex);
      state_->pending_bytes -= std::min(n, state_->pending_bytes);
      // Half the window free before the senders go on, so they do not wake for every chunk.
      room = state_->send_waiters > 0 && state_->pending_bytes <= kSendWindow / 2;
    }
    if (room && hooks_.send_room) hooks_.send_room(*state_);
  }

  std::shared_ptr<SendState> state_;
  std::vector<Bytes> ready_;
  std::size_t next_ = 0;
  bool finished_ = false;
  BridgeHooks hooks_;
  BodyPump pump_;
  EntryWaker waker_;
  EntryWait wait_;
};

// Builds the head of a response that streams from the events sent so far (no final body among
// them): a start first, then body chunks that become the stream's first chunks.
Result<HttpResponse> streaming_response(EventList& events, std::shared_ptr<SendState> state, BridgeHooks hooks,
                                        BodyPump pump) {
  HttpResponse out;
  std::vector<Bytes> first;
  auto walked = walk_events(events, out, [&](BodyEvent& body) {
    if (!body.body.empty()) first.push_back(std::move(body.body));
  });
  if (!walked) return fail(std::move(walked.error()));
  out.body = AsyncStreamBody{std::make_unique<EventStream>(std::move(state), std::move(first), hooks, std::move(pump))};
  return out;
}

}  // namespace

Result<HttpResponse> convert_events(EventList& events) {
  HttpResponse out;
  // Nearly every response has one body chunk: it needs no list.
  std::optional<Bytes> single;
  std::vector<Bytes> chunks;
  auto walked = walk_events(events, out, [&](BodyEvent& body) {
    if (body.body.empty()) return;
    Bytes chunk = std::move(body.body);
    if (!single && chunks.empty()) {
      single.emplace(std::move(chunk));
      return;
    }
    if (single) {
      chunks.push_back(std::move(*single));
      single.reset();
    }
    chunks.push_back(std::move(chunk));
  });
  if (!walked) return fail(std::move(walked.error()));
  if (single) out.body = FullBody{std::move(*single)};
  else if (!chunks.empty()) out.body = AsyncStreamBody{std::make_unique<ChunkStream>(std::move(chunks))};
  return out;
}

namespace {

// The clock readings of one request entry (the ASGI profiler), kept only while it is on.
struct EntryTimes {
  std::uint64_t start = 0, before = 0, after = 0, wait = 0, wake = 0, conv = 0;
  std::uint64_t scope_ns = 0, coro_ns = 0;
};

void record_entry(ProfileSample& profile, const EntryTimes& t) {
  const std::uint64_t t_end = profile_now();
  std::uint64_t submitted, picked, dispatched, first_recv, last_send;
  {
    std::lock_guard lk(profile.mutex);
    submitted = profile.submitted;
    picked = profile.picked_up;
    dispatched = profile.dispatched;
    first_recv = profile.first_receive;
    last_send = profile.last_send;
  }
  record_asgi_profile({profile_span(t.start, t_end), t.scope_ns, t.coro_ns, profile_span(t.before, t.after),
                       profile_span(t.wait, t.wake), profile_span(t.after, first_recv),
                       profile_span(submitted, picked), profile_span(picked, dispatched),
                       profile_span(dispatched, first_recv), profile_span(first_recv, last_send),
                       profile_span(last_send, t.wake), profile_span(t.conv, t_end)});
}

// A full lane: waits without holding the thread and tries again, until the lane takes the job or
// is closed. Returns the lane's last answer.
asio::awaitable<DispatchLane::Submit> submit_when_room(DispatchLane& lane, AsgiJob& job) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (std::chrono::microseconds backoff{100};;) {
    t.expires_after(backoff);
    co_await t.async_wait(asio::use_awaitable);
    backoff = std::min<std::chrono::microseconds>(backoff * 2, std::chrono::milliseconds(5));
    if (const auto r = lane.try_submit(job); r != DispatchLane::Submit::Full) co_return r;
  }
}

// Hands the request's job to the lane. A plain function, so that the job (a copy of the request)
// is not part of the request's coroutine frame unless the lane is full: it then waits in
// `spilled` for room.
DispatchLane::Submit submit_job(DispatchLane& lane, const HttpRequest& request, std::shared_ptr<ReceiveState> receive,
                                const SharedProfile& profile, const std::shared_ptr<SendState>& state,
                                const std::shared_ptr<SendBufferPool>& pool, std::unique_ptr<AsgiJob>& spilled) {
  AsgiJob job{request, std::move(receive), profile, SendHandle{state, pool, profile}};
  const auto r = lane.try_submit(job);
  if (r == DispatchLane::Submit::Full) spilled = std::make_unique<AsgiJob>(std::move(job));
  return r;
}

// A request whose body was read whole watches its connection for the client leaving instead.
BodyPump watch_client(ExecutorCore& ex, const HttpRequest& request, const std::shared_ptr<SendState>& state,
                      ReceiveState* receive_record) {
  return BodyPump::watching(request.client_watch, std::shared_ptr<ReceiveState>(state, receive_record), state,
                            ex.hooks);
}

// The response once the application has completed it or it streams, from the events sent so far.
// A plain function: what it needs stays out of the request's coroutine frame, which every request
// allocates.
Result<HttpResponse> take_response(ExecutorCore& ex, const HttpRequest& request, const std::shared_ptr<SendState>& state,
                                   ReceiveState* receive_record, BodyPump& pump, bool listening, bool& abandon_armed,
                                   const SharedProfile& profile, EntryTimes* times) {
  if (times) times->conv = times->wake = profile_now();
  EventList events;
  std::optional<ServerError> failure;
  bool streaming;
  {
    std::lock_guard lk(state->mutex);
    events = std::move(state->events);
    streaming = !state->done;
    if (streaming) state->streaming = true;
    else state->consumed = true;
    failure = std::move(state->failure);
  }
  // A streaming response watches its client: through the body still arriving, or else through the
  // connection's watch, so that a client that leaves while the application only listens is noticed.
  auto stream_pump = [&] {
    if (request.body_source || listening || !request.client_watch) return std::move(pump);
    return watch_client(ex, request, state, receive_record);
  };
  Result<HttpResponse> out = failure     ? Result<HttpResponse>(std::unexpected(std::move(*failure)))
                             : streaming ? streaming_response(events, state, ex.hooks, stream_pump())
                                         : convert_events(events);
  // Whatever the application side ended the request with, or its events could not make a
  // response of, is the application's failure.
  if (!out) out = fail(application_failure(std::move(out.error()), request));
  // A stream that could not start leaves the application to be told, as for any request given up.
  if (!streaming || out) abandon_armed = false;
  ex.send_pool->give_back(std::move(events));
  if (times) record_entry(*profile, *times);
  return out;
}

}  // namespace

asio::awaitable<Result<HttpResponse>> run_asgi_request(ExecutorCore& ex, const HttpRequest& request) {
  // The permit is nearly always free: taking it directly spares a coroutine frame per request.
  if (!ex.inflight->try_acquire() && !co_await ex.inflight->acquire())
    co_return fail(ServerError::runtime_error("ASGI inflight limiter is closed"));
  Permit permit{ex.inflight.get()};
  const auto here = co_await asio::this_coro::executor;

  const std::uint64_t n = ex.next_lane.fetch_add(1, std::memory_order_relaxed);
  const std::shared_ptr<DispatchLane>& lane_ref = ex.lanes[n % ex.lanes.size()];
  DispatchLane& lane = *lane_ref;

  // The profiler's readings live outside the frame, and only while it is on.
  std::unique_ptr<EntryTimes> times = asgi_profile_enabled() ? std::make_unique<EntryTimes>() : nullptr;
  if (times) times->start = profile_now();

  SharedProfile profile = times ? std::make_shared<ProfileSample>() : nullptr;
  // Both records of the request in one allocation; each share keeps the pair alive.
  auto records = std::make_shared<RequestRecords>(request.body ? *request.body : Bytes(), request.body_source != nullptr,
                                                  ex.send_pool->take());
  ReceiveState* const receive_record = &records->receive;
  if (request.body_source) receive_record->budget = request.body_source->budget();
  std::shared_ptr<ReceiveState> receive(records, receive_record);
  std::shared_ptr<SendState> state(records, &records->send);
  state->self = state;
  state->method = request.method;
  state->path = request.share(request.path);
  records.reset();
  // A body still arriving is moved to the application while the response is awaited, and then
  // while it streams. Once the body is complete the pump watches for the client leaving, when the
  // application listens for that or the response streams.
  BodyPump pump = request.body_source ? BodyPump(request.body_source, receive, state, ex.hooks) : BodyPump();

  if (times) {
    times->before = profile_now();
    profile->stamp(&ProfileSample::submitted, profile_now());
  }

  AbandonGuard abandon{ex, *state};
  std::unique_ptr<AsgiJob> spilled;
  auto submitted = submit_job(lane, request, std::move(receive), profile, state, ex.send_pool, spilled);
  if (submitted == DispatchLane::Submit::Full) submitted = co_await submit_when_room(lane, *spilled);
  if (submitted == DispatchLane::Submit::Closed) {
    abandon.armed = false;
    co_return fail(ServerError::runtime_error("ASGI dispatcher queue is closed"));
  }
  if (submitted == DispatchLane::Submit::AcceptedWake) {
    // Behind the completions this thread has ready already.
    asio::post(here, [lane = lane_ref] { lane->wake(); });
  }

  if (times) {
    {
      std::lock_guard lk(profile->mutex);
      times->scope_ns = profile->scope_ns;
      times->coro_ns = profile->coro_ns;
    }
    times->after = profile_now();
  }

  // Wait for the response to be complete, or to stream. The time-out bounds how long the
  // application may go without starting its response and without taking any of the request
  // body: a large upload takes as long as the client needs, and a streaming body as long as it
  // takes.
  auto decided = [](const SendState& s) { return s.done || s.flush || s.pending_bytes > kSendWindow; };
  std::optional<Clock::time_point> deadline;
  EntryWait wait;
  EntryWaker waker;
  // The client leaving is watched for only while the application listens: an ordinary request
  // costs no read beyond its own.
  bool listening = false;
  auto woken = [&](const SendState& s) { return decided(s) || (s.listening && !listening); };
  for (;;) {
    auto moved = pump.run(&waker, listening);
    if (!moved) co_return fail(std::move(moved.error()));
    if (*moved) deadline.reset();
    bool listens;
    {
      std::lock_guard lk(state->mutex);
      if (decided(*state)) break;
      listens = state->listening;
    }
    if (listens && !listening) {
      listening = true;
      if (!request.body_source && request.client_watch) pump = watch_client(ex, request, state, receive_record);
      continue;
    }
    if (!deadline) deadline = deadline_after(ex.submit_timeout);
    else if (Clock::now() >= *deadline)
      co_return fail(application_failure(ServerError::asgi_timeout(timeout_seconds(ex.submit_timeout)), request));
    if (times && times->wait == 0) times->wait = profile_now();
    ArmedWait armed(*state, wait, waker);
    co_await armed.suspend(*deadline, woken);
    armed.resumed();
  }
  // The waker goes with this frame; a body stream wakes its own.
  pump.detach();

  co_return take_response(ex, request, state, receive_record, pump, listening, abandon.armed, profile, times.get());
}

}  // namespace mervane::asgi
