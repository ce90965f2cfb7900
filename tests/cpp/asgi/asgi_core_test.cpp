// The Python-free parts of the ASGI request path: switch parsing, event conversion and the
// coroutine semaphore and the lanes' batch queue.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <optional>
#include <thread>

#include "core/asgi/async_semaphore.hpp"
#include "core/asgi/batch_queue.hpp"
#include "core/asgi/request_entry.hpp"
#include "core/asgi/switches.hpp"

namespace mervane::asgi {
namespace {

TEST(AsgiSwitches, CountRule) {
  struct Row {
    std::optional<std::string_view> value;
    std::uint64_t want;
  };
  const Row rows[] = {{std::nullopt, 7}, {"", 7},  {"0", 1},   {"-2", 7},  {"abc", 7},
                      {"4 ", 7},         {"+4", 4}, {"++4", 7}, {"12", 12}, {"18446744073709551616", 7}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value ? std::string(*r.value) : "<unset>");
    EXPECT_EQ(parse_count_switch(r.value, 7), r.want);
  }
}

TEST(AsgiSwitches, OnOffRules) {
  for (std::string_view v : {"0", "no", "NO", "off", "OFF", "false", "FALSE"}) EXPECT_FALSE(parse_on_unless_off(v)) << v;
  for (std::string_view v : {"Off", "No", "", "1", "x"}) EXPECT_TRUE(parse_on_unless_off(v)) << v;
  EXPECT_TRUE(parse_on_unless_off(std::nullopt));
  for (std::string_view v : {"1", "on", "ON", "yes", "YES", "true", "TRUE"}) EXPECT_TRUE(parse_off_unless_on(v)) << v;
  for (std::string_view v : {"Yes", "True", "", "2"}) EXPECT_FALSE(parse_off_unless_on(v)) << v;
  EXPECT_FALSE(parse_off_unless_on(std::nullopt));
}

StartEvent start(std::uint16_t status, std::vector<HeaderMap::Entry> h = {}) {
  return StartEvent{status, std::move(h)};
}
BodyEvent body(std::string_view b, bool more) { return BodyEvent{Bytes::copy_of(b), more}; }

TEST(AsgiConversion, EventSequences) {
  struct Row {
    const char* name;
    EventList events;
    const char* error;  // nullptr: converts
  };
  std::vector<Row> rows;
  rows.push_back({"empty", {}, "ASGI protocol error: No http.response.start event received"});
  rows.push_back({"body first", {body("x", false)}, "ASGI protocol error: http.response.body sent before http.response.start"});
  rows.push_back({"two starts", {start(200), start(200)}, "ASGI protocol error: http.response.start sent twice"});
  rows.push_back({"status 99", {start(99)}, "ASGI protocol error: Invalid status code: 99"});
  rows.push_back({"status 1000", {start(1000)}, "ASGI protocol error: Invalid status code: 1000"});
  rows.push_back({"status 100", {start(100), body("", false)}, nullptr});
  rows.push_back({"status 999", {start(999)}, nullptr});
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto out = convert_events(r.events);
    if (r.error) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().to_string(), r.error);
    } else {
      EXPECT_TRUE(out);
    }
  }
  std::vector<HeaderMap::Entry> many(24577, {"x-a", "1"});
  EventList huge{start(200, many)};
  auto out = convert_events(huge);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), ServerError::Kind::AsgiProtocolError);
}

TEST(AsgiConversion, BodiesAndHeaders) {
  for (const char* injected : {"a\nb", "a\rb"}) {
    EventList bad{start(200, {{"x-ok", "1"}, {"x-b", injected}}), body("x", false)};
    auto refused = convert_events(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Runtime error: Invalid response header");
  }
  EventList one{start(201, {{"X-A", "1"}, {"bad name", "v"}, {"x-t", "a\tb"}, {"x-a", "2"}}),
                body("hello", false), body("ignored", false)};
  auto r = convert_events(one);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  ASSERT_EQ(r->headers.size(), 3u);
  EXPECT_EQ(r->headers.entries()[0].name, "x-a");
  EXPECT_EQ(r->headers.entries()[1].value, "2");
  EXPECT_EQ(r->headers.entries()[2].value, "a\tb");
  ASSERT_TRUE(std::holds_alternative<FullBody>(r->body));
  EXPECT_EQ(std::get<FullBody>(r->body).bytes.view(), "hello");

  // Beyond the short lists a response adopts whole, pairs are added one by one: the same map.
  for (std::size_t n : {3u, 17u}) {
    std::vector<HeaderMap::Entry> pairs;
    for (std::size_t i = 0; i < n; ++i) pairs.push_back({"x-" + std::to_string(i % 2), std::to_string(i)});
    pairs.push_back({std::string("x-\0", 3), "v"});
    EventList nul{start(200, pairs), body("", false)};
    EXPECT_FALSE(convert_events(nul)) << n;
    pairs.pop_back();
    EventList grouped{start(200, pairs), body("", false)};
    auto g = convert_events(grouped);
    ASSERT_TRUE(g) << n;
    std::vector<std::string> order;
    for (const auto& e : g->headers.entries()) order.push_back(e.name + "=" + e.value);
    std::vector<std::string> want;
    for (std::size_t i = 0; i < n; i += 2) want.push_back("x-0=" + std::to_string(i));
    for (std::size_t i = 1; i < n; i += 2) want.push_back("x-1=" + std::to_string(i));
    EXPECT_EQ(order, want) << n;
  }

  EventList none{start(204), body("", false)};
  EXPECT_TRUE(std::holds_alternative<EmptyBody>(convert_events(none)->body));

  EventList streamed{start(200), body("a", true), body("", true), body("b", false), start(500)};
  auto s = convert_events(streamed);
  ASSERT_TRUE(s);
  ASSERT_TRUE(std::holds_alternative<AsyncStreamBody>(s->body));
  auto& stream = *std::get<AsyncStreamBody>(s->body).stream;
  EXPECT_EQ(stream.remaining(), 2u);
  asio::io_context io;
  std::string got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (auto c = co_await stream.next()) {
      if (!*c) break;
      got += (*c)->view();
    }
  }, asio::detached);
  io.run();
  EXPECT_EQ(got, "ab");
}

// Items come out once each and in order, however pushes and takes of any size interleave, and the
// storage stops growing once it holds the largest backlog.
TEST(AsgiBatchQueue, OrderAcrossInterleavedTakesAndReusedStorage) {
  BatchQueue<std::unique_ptr<int>> q;
  std::vector<std::unique_ptr<int>> out;
  int next_in = 0, next_out = 0;
  auto check_out = [&] {
    for (auto& p : out) ASSERT_EQ(*p, next_out++);
    out.clear();
  };
  const std::size_t rounds[][2] = {{5, 5}, {10, 3}, {0, 4}, {100, 1}, {7, 60}, {1, 1000}, {64, 0}, {200, 2},
                                   {0, 250}, {3, 3}, {300, 299}, {0, 1}};
  for (auto [push, take] : rounds) {
    for (std::size_t i = 0; i < push; ++i) q.push(std::make_unique<int>(next_in++));
    q.take(take, out);
    check_out();
    EXPECT_EQ(q.size(), static_cast<std::size_t>(next_in - next_out));
  }
  q.take(q.size(), out);
  check_out();
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(next_out, next_in);

  // Full takes hand the storage back and forth: a steady backlog allocates nothing new.
  BatchQueue<int> steady;
  std::vector<int> batch;
  const int* storage[2] = {nullptr, nullptr};
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 50; ++i) steady.push(i);
    steady.take(50, batch);
    ASSERT_EQ(batch.size(), 50u);
    EXPECT_EQ(batch.front(), 0);
    if (round >= 2) {
      EXPECT_EQ(batch.data(), storage[round % 2]) << "round " << round;
    }
    storage[round % 2] = batch.data();
    batch.clear();
  }
}

TEST(AsyncSemaphore, WaitersServedInOrderAndWithdrawOnDestroy) {
  AsyncSemaphore sem(1);
  ASSERT_TRUE(sem.try_acquire());
  std::vector<int> order;
  {
    asio::io_context io;
    for (int i = 0; i < 3; ++i)
      asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
        if (co_await sem.acquire()) order.push_back(i);
      }, asio::detached);
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(order.empty());
    sem.release();  // goes to waiter 0
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(order, std::vector<int>{0});
    // Waiters 1 and 2 are destroyed with the io_context while queued.
  }
  sem.release();  // waiter 0's permit back; the destroyed waiters left the queue
  EXPECT_EQ(sem.available(), 1u);
  sem.close();
  asio::io_context io;
  bool got = true;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await sem.acquire(); }, asio::detached);
  io.run();
  EXPECT_FALSE(got);
}

}  // namespace
}  // namespace mervane::asgi

namespace mervane::asgi {
namespace {

TEST(AsgiProfiler, LineAndSpans) {
  ProfileDurations sums{};
  for (std::size_t i = 0; i < sums.size(); ++i) sums[i] = (i + 1) * 20000 * 1000;  // (i+1) us each
  const std::string line = format_profile_line(20000, sums);
  EXPECT_EQ(line.rfind("[ASGI-PROFILE] calls=20000 avg_total_us=1.00 avg_scope_us=2.00 avg_coro_us=3.00", 0), 0u)
      << line;
  EXPECT_NE(line.find("avg_adapt_us=12.00"), std::string::npos) << line;
  EXPECT_EQ(profile_span(0, 5), 0u);
  EXPECT_EQ(profile_span(5, 0), 0u);
  EXPECT_EQ(profile_span(7, 5), 0u);
  EXPECT_EQ(profile_span(5, 7), 2u);
}

}  // namespace
}  // namespace mervane::asgi

namespace mervane::asgi {
namespace {

// A lane that answers every job at once with a fixed response, or refuses like a full or closed
// channel would.
class FakeLane final : public DispatchLane {
 public:
  int accepted = 0;
  int full_left = 0;  // refuse this many submissions as full first
  bool closed = false;
  Submit try_submit(AsgiJob& job) override {
    if (closed) return Submit::Closed;
    if (full_left > 0) {
      --full_left;
      return Submit::Full;
    }
    ++accepted;
    auto& st = *job.send_handle.state;
    std::lock_guard lk(st.mutex);
    st.events.push_back(StartEvent{200, {{"x-lane", std::to_string(accepted)}}});
    st.events.push_back(BodyEvent{Bytes::copy_of("ok"), false});
    st.fire_locked();
    return Submit::Accepted;
  }
};

Result<HttpResponse> run_entry(ExecutorCore& ex) {
  asio::io_context io;
  Result<HttpResponse> out = fail(ServerError::internal_error("not run"));
  HttpRequest req;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out = co_await run_asgi_request(ex, req); }, asio::detached);
  io.run();
  return out;
}

TEST(AsgiRequestEntry, RoundRobinFullAndClosedLanes) {
  ExecutorCore ex;
  auto a = std::make_shared<FakeLane>(), b = std::make_shared<FakeLane>();
  ex.lanes = {a, b};
  ex.inflight = std::make_shared<AsyncSemaphore>(1);
  ex.send_pool = std::make_shared<SendBufferPool>(4);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(run_entry(ex));
  EXPECT_EQ(a->accepted, 2);  // lanes 0, 1, 0, 1
  EXPECT_EQ(b->accepted, 2);
  EXPECT_EQ(ex.inflight->available(), 1u);  // every permit came back
  EXPECT_EQ(ex.send_pool->size(), 1u);      // the events list went back to the pool

  a->full_left = 3;  // a full lane is retried without blocking the thread
  auto r = run_entry(ex);
  ASSERT_TRUE(r);
  EXPECT_EQ(a->accepted, 3);
  EXPECT_EQ(std::get<FullBody>(r->body).bytes.view(), "ok");

  b->closed = true;
  auto c = run_entry(ex);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(), "Runtime error: ASGI dispatcher queue is closed");
  EXPECT_EQ(ex.inflight->available(), 1u);

  ex.inflight->close();
  auto d = run_entry(ex);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().to_string(), "Runtime error: ASGI inflight limiter is closed");
}

// A lane that keeps its jobs, for the test to answer from another thread, or never.
class HoldingLane final : public DispatchLane {
 public:
  std::vector<std::shared_ptr<SendState>> held;
  Submit try_submit(AsgiJob& job) override {
    held.push_back(job.send_handle.state);
    return Submit::Accepted;
  }
};

// Runs `io` until the lane holds `n` jobs, which a loaded machine may take a while to submit
// (bounded: the caller checks the count).
void run_until_held(asio::io_context& io, const HoldingLane& lane, std::size_t n) {
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (lane.held.size() < n && std::chrono::steady_clock::now() < bound)
    io.run_one_for(std::chrono::milliseconds(10));
}

void answer(SendState& st) {
  std::lock_guard lk(st.mutex);
  st.events.push_back(StartEvent{200, {}});
  st.events.push_back(BodyEvent{Bytes::copy_of("late"), false});
  st.fire_locked();
}

// Requests waiting on one thread: the one answered from another thread gets its response, the
// ones never answered end at their submit deadline (the earliest one's passing first, and one
// answered before it does not hold up the others), and a thread that stops with a request still
// waiting destroys it without resuming it.
TEST(AsgiRequestEntry, WaitsWokenByTheApplicationOrTheirDeadline) {
  ExecutorCore ex;
  auto lane = std::make_shared<HoldingLane>();
  ex.lanes = {lane};
  ex.inflight = std::make_shared<AsyncSemaphore>(8);
  ex.send_pool = std::make_shared<SendBufferPool>(4);
  // Long enough that the first is answered before it on a loaded machine too.
  ex.submit_timeout = std::chrono::milliseconds(500);
  HttpRequest req;
  std::vector<std::optional<Result<HttpResponse>>> out(3);
  {
    asio::io_context io;
    for (auto& o : out)
      asio::co_spawn(io, [&]() -> asio::awaitable<void> { o = co_await run_asgi_request(ex, req); }, asio::detached);
    // All three wait; the first is answered from another thread long before the deadline.
    run_until_held(io, *lane, 3);
    ASSERT_EQ(lane->held.size(), 3u);
    std::thread([s = lane->held[0]] { answer(*s); }).join();
    const auto began = std::chrono::steady_clock::now();
    io.run();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  }
  ASSERT_TRUE(out[0] && *out[0]);
  EXPECT_EQ(std::get<FullBody>((*out[0])->body).bytes.view(), "late");
  for (int i : {1, 2}) {
    ASSERT_TRUE(out[i]);
    ASSERT_FALSE(*out[i]);
    EXPECT_EQ(out[i]->error().kind(), ServerError::Kind::AsgiTimeout);
  }
  EXPECT_EQ(ex.inflight->available(), 8u);

  ex.submit_timeout = std::chrono::minutes(10);
  std::optional<Result<HttpResponse>> never;
  {
    asio::io_context io;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { never = co_await run_asgi_request(ex, req); }, asio::detached);
    run_until_held(io, *lane, 4);
    ASSERT_EQ(lane->held.size(), 4u);
  }
  EXPECT_FALSE(never);  // destroyed, never resumed
  EXPECT_EQ(ex.inflight->available(), 8u);
  // The application answering after its thread stopped touches nothing of the entry.
  answer(*lane->held[3]);
}

TEST(AsgiRequestEntry, TimeOutSeconds) {
  EXPECT_EQ(timeout_seconds(std::chrono::milliseconds(1)), 1u);
  EXPECT_EQ(timeout_seconds(std::chrono::milliseconds(1500)), 1u);
  EXPECT_EQ(timeout_seconds(std::chrono::milliseconds(30000)), 30u);
}

}  // namespace
}  // namespace mervane::asgi
