// The ASGI executor end to end below the HTTP engine: a request goes through the in-flight limit,
// a lane, the dispatcher and the event loop into a real application and comes back as a response.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "core/http/request_body.hpp"
#include "core/python/asgi/executor.hpp"
#include "core/python/asgi/scope.hpp"
#include "core/python/gil.hpp"
#include "core/python/py_error.hpp"
#include "py_support.hpp"

namespace mervane::py {
namespace {

// The parts of a response the tests look at, with a streamed body collected.
struct AsgiResponse {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> chunks;
  // Set while status, headers and the chunks so far are kept, as they had already been handed
  // over.
  std::string stream_error;  // how a streamed body ended early, if it did
};

// A failed request passes its error on. A full body becomes one chunk, and a streamed one is read
// until next() gives an empty optional, its end, or an error. Any other body leaves the chunks
// empty. The bytes are copied into strings, so the result does not depend on the response, which
// ends with this coroutine.
asio::awaitable<Result<AsgiResponse>> collect(Result<HttpResponse> r) {
  if (!r) co_return fail(r.error());
  AsgiResponse out;
  out.status = r->status;
  for (const auto& e : r->headers.entries()) out.headers.emplace_back(e.name, e.value);
  if (auto* full = std::get_if<FullBody>(&r->body)) out.chunks.emplace_back(full->bytes.view());
  if (auto* stream = std::get_if<AsyncStreamBody>(&r->body)) {
    for (;;) {
      auto chunk = co_await stream->stream->next();
      if (!chunk) out.stream_error = chunk.error().to_string();
      // The order matters: the optional may be looked at only after the result is known to hold
      // one.
      if (!chunk || !*chunk) break;
      out.chunks.emplace_back((*chunk)->view());
    }
  }
  co_return out;
}

PyRef fixture_app(const char* name) {
  GilGuard gil;
  // A borrowed reference, so it is not wrapped in a PyRef, which would release it.
  PyObject* path = PySys_GetObject("path");
  PyRef dir = PyRef::steal(PyUnicode_FromString(MERVANE_PY_FIXTURES));
  // The interpreter lives on between tests, so the directory is added only when it is absent.
  // Otherwise each call would make the path longer.
  if (PySequence_Contains(path, dir) == 0) PyList_Insert(path, 0, dir);
  PyRef mod = PyRef::steal(PyImport_ImportModule("asgi_apps"));
  // Prints the Python error and clears it.
  if (!mod) PyErr_Print();
  PyRef app = PyRef::steal(PyObject_GetAttrString(mod, name));
  if (!app) PyErr_Print();
  return app;
}

// Forces the ASGI protocol whatever the caller's configuration says. A failed start is recorded as
// a test failure and gives a null pointer, so callers assert on the result before they use it.
std::shared_ptr<AsgiExecutor> start(const char* app, ServerConfig cfg = ServerConfig{}) {
  cfg.protocol = ProtocolType::Asgi;
  auto ex = AsgiExecutor::start(cfg, fixture_app(app));
  EXPECT_TRUE(ex.has_value()) << (ex ? "" : ex.error().to_string());
  return ex ? *ex : nullptr;
}

// Sends a fixed Host with a port and one header twice, which the scope test looks for. An absent
// query leaves out the question mark, while an empty one keeps it: get("/", "99") asks for "/?99"
// and get("/", "") for "/?".
HttpRequest get(std::string path, std::optional<std::string> query = std::nullopt,
                HttpVersion version = HttpVersion::Http11) {
  const std::pair<std::string_view, std::string_view> headers[] = {
      {"Host", "example.test:8080"}, {"x-dup", "1"}, {"x-dup", "2"}};
  const std::string target = query ? path + "?" + *query : path;
  return HttpRequest::from_parts(HttpMethod::GET, version, PeerAddress::parse("::1", 50123), target, headers);
}

// Runs requests concurrently on a two-thread runtime and returns their results in order.
std::vector<Result<AsgiResponse>> run_many(AsgiExecutor& ex, std::vector<HttpRequest> reqs) {
  asio::io_context io;
  // Sized in advance, so each coroutine writes its own element and nothing moves while two threads
  // fill it. A request that never finishes keeps the "not run" error.
  std::vector<Result<AsgiResponse>> out(reqs.size(), fail(ServerError::internal_error("not run")));
  for (std::size_t i = 0; i < reqs.size(); ++i)
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> { out[i] = co_await collect(co_await ex.run(reqs[i])); },
                   [](std::exception_ptr e) {
                     // The handler is also called after a normal end, then with a null pointer.
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       ADD_FAILURE() << "request coroutine threw: " << x.what();
                     }
                   });
  // All coroutines are queued before either thread enters run(), which would return at once if it
  // found no work.
  std::thread second([&] { io.run(); });
  io.run();
  // The coroutines hold references to the requests, the results and the executor, so the second
  // thread has to end before this function returns.
  second.join();
  return out;
}

Result<AsgiResponse> run_one(AsgiExecutor& ex, HttpRequest req, std::string body = {}) {
  // Without a body the field stays unset, as opposed to holding zero bytes.
  if (!body.empty()) req.body = Bytes::copy_of(body);
  std::vector<HttpRequest> v;
  v.push_back(std::move(req));
  return std::move(run_many(ex, std::move(v))[0]);
}

std::string body_of(const AsgiResponse& r) {
  std::string s;
  for (auto& c : r.chunks) s += c;
  return s;
}

// Gives the result as Python's str() does, so a true condition reads "True". The GIL is held only
// during the call, and the string is copied out before the Python object is released.
std::string eval_str(const char* expr) {
  GilGuard gil;
  PyRef r = test::eval_python(expr);
  if (!r) return "<error>";
  PyRef s = PyRef::steal(PyObject_Str(r));
  return PyUnicode_AsUTF8(s);
}

// Evaluates `expr` until it is true (5 s at most).
bool wait_for_python(const char* expr) {
  // 500 rounds of 10 ms. The GIL is free during each sleep, so the application's thread can reach
  // the state that is waited for.
  for (int i = 0; i < 500; ++i) {
    if (eval_str(expr) == "True") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(AsgiExecutor, ScopeCarriesTheRequest) {
  auto ex = start("echo_scope");
  ASSERT_TRUE(ex);
  auto req = get("/caf%C3%A9/a%20b", "x=1&y=%20", HttpVersion::Http20);
  // Marks this one request as encrypted although the worker's configuration does not enable TLS,
  // and the scheme follows the request.
  req.tls = true;
  auto r = run_one(*ex, std::move(req));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, 200);
  const std::string body = body_of(*r);
  EXPECT_NE(body.find(R"("path": "/caf\u00e9/a b")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("raw_path": "/caf%C3%A9/a%20b")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("query_string": "x=1&y=%20")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("scheme": "https")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("http_version": "2")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("server": ["example.test", 8080])"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("client": ["::1", 50123])"), std::string::npos) << body;
  EXPECT_NE(body.find(R"(["x-dup", "1"], ["x-dup", "2"])"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("asgi": {"version": "3.0", "spec_version": "2.3"})"), std::string::npos) << body;

  // Nothing of one request's scope reaches the next: plain http, no query.
  auto again = run_one(*ex, get("/"));
  ASSERT_TRUE(again);
  EXPECT_NE(body_of(*again).find(R"("scheme": "http")"), std::string::npos);
  EXPECT_NE(body_of(*again).find(R"("http_version": "1.1")"), std::string::npos);
  EXPECT_NE(body_of(*again).find(R"("query_string": "")"), std::string::npos);
  auto old = get("/", "", HttpVersion::Http10);
  old.tls = true;
  auto r10 = run_one(*ex, std::move(old));
  ASSERT_TRUE(r10);
  EXPECT_NE(body_of(*r10).find(R"("http_version": "1.0")"), std::string::npos) << body_of(*r10);
  EXPECT_NE(body_of(*r10).find(R"("scheme": "https")"), std::string::npos) << body_of(*r10);

  // Header pairs a client repeats may be shared between scopes: a changed value is never lost.
  for (const char* agent : {"a", "b", "b"}) {
    const std::pair<std::string_view, std::string_view> h[] = {{"host", agent}, {"user-agent", agent}};
    auto r2 = run_one(*ex, HttpRequest::from_parts(HttpMethod::GET, HttpVersion::Http11, PeerAddress{}, "/", h));
    ASSERT_TRUE(r2);
    const std::string want = std::string(R"("headers": [["host", ")") + agent + R"("], ["user-agent", ")" + agent + R"("]])";
    EXPECT_NE(body_of(*r2).find(want), std::string::npos) << body_of(*r2);
  }

  // Escapes that do not decode to UTF-8 give replacement characters; raw_path stays exact.
  auto odd = run_one(*ex, get("/caf%C3%A9%FF/\xfe"));
  ASSERT_TRUE(odd) << odd.error().to_string();
  EXPECT_NE(body_of(*odd).find(R"("path": "/caf\u00e9\ufffd/\ufffd")"), std::string::npos) << body_of(*odd);
  EXPECT_NE(body_of(*odd).find(R"("raw_path": "/caf%C3%A9%FF/\u00fe")"), std::string::npos) << body_of(*odd);
}

TEST(AsgiExecutor, ServerFromHostHeader) {
  // A port the host does not give is the scheme's default: 80, or 443 over TLS.
  struct Row {
    const char* host;
    const char* name;
    std::uint16_t port, tls_port;
  };
  // A port that is empty or above 65535 counts as not given, so "myhost:65536" yields 80, or 443
  // over TLS. A given port wins over the scheme: "myhost:80" stays 80 under TLS. A leading plus
  // sign is accepted, and an IPv6 address keeps its brackets.
  const Row rows[] = {{"myhost:8080", "myhost", 8080, 8080}, {"myhost", "myhost", 80, 443},
                      {"myhost:", "myhost", 80, 443},        {"myhost:+443", "myhost", 443, 443},
                      {"myhost:65536", "myhost", 80, 443},   {"myhost:80", "myhost", 80, 80},
                      {"[::1]:8080", "[::1]", 8080, 8080},   {"[::1]", "[::1]", 80, 443},
                      {"", "", 80, 443}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    // The second Host header must have no effect.
    const std::pair<std::string_view, std::string_view> h[] = {{"host", row.host}, {"host", "second:1"}};
    auto r = HttpRequest::from_parts(HttpMethod::GET, HttpVersion::Http11, PeerAddress{}, "/", h);
    EXPECT_EQ(asgi::scope_server(r, false), std::make_pair(std::string(row.name), row.port));
    EXPECT_EQ(asgi::scope_server(r, true), std::make_pair(std::string(row.name), row.tls_port));
  }
  // No Host header at all is a case of its own: name and port are then localhost and 8000, even
  // with TLS, whereas an empty Host gives an empty name and the scheme's port.
  HttpRequest none;
  EXPECT_EQ(asgi::scope_server(none, true), std::make_pair(std::string("localhost"), std::uint16_t{8000}));
}

TEST(AsgiExecutor, TlsWorkerReportsHttps) {
  ServerConfig cfg;
  // The opposite of a request marked as encrypted: here the worker's setting alone makes the
  // scheme https.
  cfg.ssl_enabled = true;
  auto ex = start("echo_scope", cfg);
  ASSERT_TRUE(ex);
  auto r = run_one(*ex, get("/"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_NE(body_of(*r).find(R"("scheme": "https")"), std::string::npos);
}

TEST(AsgiExecutor, BodyInChunksThenDisconnectOnceComplete) {
  auto ex = start("chunks");
  ASSERT_TRUE(ex);
  // Ten bytes more than one message holds: the application gets 65536 bytes with more to come,
  // then 10 with the end flag.
  auto r = run_one(*ex, get("/"), std::string(65536 + 10, 'x'));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(body_of(*r), "[[65536, true], [10, false]]");
  auto empty = run_one(*ex, get("/"));
  ASSERT_TRUE(empty);
  // An empty body still arrives as one message, with zero bytes and no more to follow.
  EXPECT_EQ(body_of(*empty), "[[0, false]]");
  // The application notes what it receives after its response, which can be later than the moment
  // the client has the answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The list belongs to the Python module and outlives this test, so only its end is compared: one
  // entry for each of the two requests.
  EXPECT_EQ(eval_str("__import__('asgi_apps').seen_after[-2:]"), "['http.disconnect', 'http.disconnect']");
}

TEST(AsgiExecutor, StreamedChunksAndHeaderFiltering) {
  auto ex = start("stream");
  ASSERT_TRUE(ex);
  auto r = run_one(*ex, get("/"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, 201);
  // The two sends arrive as two chunks and are not joined.
  ASSERT_EQ(r->chunks.size(), 2u);
  EXPECT_EQ(r->chunks[0], "a");
  EXPECT_EQ(r->chunks[1], "b");
  ASSERT_EQ(r->headers.size(), 2u);  // the spaced name is dropped
  EXPECT_EQ(r->headers[0], std::make_pair(std::string("x-a"), std::string("1")));
  EXPECT_EQ(r->headers[1], std::make_pair(std::string("x-tab"), std::string("a\tb")));
}

TEST(AsgiExecutor, ApplicationFailuresAnswerAtOnce) {
  struct Row {
    const char* app;
    const char* error;
  };
  const Row rows[] = {
      {"raise_before_start", "Python error: ValueError: boom"},
      {"raise_after_start", "Python error: RuntimeError: late failure"},
      {"return_without_body", "ASGI protocol error: application returned without completing the response"},
      {"not_a_coroutine", "Python error: KeyError: 'sync failure'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.app);
    auto ex = start(row.app);
    ASSERT_TRUE(ex);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run_one(*ex, get("/"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), row.error);
    // The error text alone would not show whether the failure was passed on at once or only
    // noticed late.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));  // not the 30 s time-out
  }
  // A failure after the body began streaming ends the body with the error instead.
  auto ex = start("raise_mid_stream");
  ASSERT_TRUE(ex);
  auto r = run_one(*ex, get("/"));
  // The request itself succeeds, as the response had begun before the application failed.
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(body_of(*r), "partial");
  EXPECT_EQ(r->stream_error, "Python error: RuntimeError: late failure");
}

TEST(AsgiExecutor, ReceiveReportsDisconnectWhenTheServerGivesUp) {
  ServerConfig cfg;
  // Short enough that the server gives up while the application still waits in receive.
  cfg.asgi_submit_timeout_ms = 200;
  auto ex = start("waits_for_disconnect", cfg);
  ASSERT_TRUE(ex);
  auto r = run_one(*ex, get("/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ServerError::Kind::AsgiTimeout);
  // The client's error and the application's wake-up are separate events, so the application gets
  // a moment to record what it received.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(eval_str("__import__('asgi_apps').seen_after[-1]"), "abandoned:http.disconnect");
}

TEST(AsgiExecutor, InflightLimitQueuesWithoutLosingRequests) {
  ServerConfig cfg;
  cfg.asgi_max_inflight = 1;
  auto ex = start("slow_hello", cfg);
  ASSERT_TRUE(ex);
  std::vector<HttpRequest> reqs;
  for (int i = 0; i < 4; ++i) reqs.push_back(get("/"));
  const auto t0 = std::chrono::steady_clock::now();
  // All four are started together, so three have to wait for the only place.
  auto out = run_many(*ex, std::move(reqs));
  for (auto& r : out) {
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(body_of(*r), "slow");
  }
  // One at a time: four sleeps of 50 ms one after the other.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(190));
}

TEST(AsgiExecutor, FailingCreateTaskFailsOnlyItsRequest) {
  auto ex = start("picky_task_factory");
  ASSERT_TRUE(ex);
  ASSERT_TRUE(run_one(*ex, get("/")));  // installs the factory
  auto refused = run_one(*ex, get("/refuse"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Python error: RuntimeError: refused by the task factory");
  // A request after the refused one shows that the event loop is still working and that the only
  // effect was on that request.
  auto after = run_one(*ex, get("/"));
  ASSERT_TRUE(after) << after.error().to_string();
  EXPECT_EQ(body_of(*after), "ok");
}

TEST(AsgiExecutor, HugeInflightLimitStartsWithoutAllocating) {
  ServerConfig cfg;
  cfg.asgi_max_inflight = UINT64_MAX;
  // Three lanes, written with a plus sign, which the parser has to accept.
  setenv("MERVANE_ASGI_DISPATCHERS", "+3", 1);
  auto ex = start("status_code", cfg);
  // Cleared right after the start and before the assertion, so a failure here does not pass the
  // setting on to later tests.
  unsetenv("MERVANE_ASGI_DISPATCHERS");
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->core().lanes.size(), 3u);
  // The limit is cut down to 2^61 - 1 and is held as a count, so its size costs no memory.
  EXPECT_EQ(ex->core().inflight->available(), (std::uint64_t{1} << 61) - 1);
  std::vector<HttpRequest> reqs;
  // Six requests for three lanes. The query tells the application which status to answer with.
  for (int i = 0; i < 6; ++i) reqs.push_back(get("/", "204"));
  for (auto& r : run_many(*ex, std::move(reqs))) EXPECT_TRUE(r && r->status == 204);
}

TEST(AsgiExecutor, CompletionTimeOut) {
  ServerConfig cfg;
  cfg.asgi_submit_timeout_ms = 300;
  auto ex = start("sleeper", cfg);
  ASSERT_TRUE(ex);
  auto r = run_one(*ex, get("/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ServerError::Kind::AsgiTimeout);
  // The number in the error is 1 for a limit of 300 ms, so it is not the limit in milliseconds.
  EXPECT_EQ(r.error().number(), 1u);
}

TEST(AsgiExecutor, SendValidation) {
  auto ex = start("send_checks");
  ASSERT_TRUE(ex);
  auto r = run_one(*ex, get("/"));
  // The application catches the error of each bad message and lists them in its body, so a refused
  // send must not spoil the response that follows.
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->headers.size(), 1u);
  EXPECT_EQ(r->headers[0].second, "ok");
  const std::string body = body_of(*r);
  // Each fragment is looked for on its own, so the order in which the application reports them
  // does not matter.
  for (const char* want :
       {R"("not-dict": "TypeError")", R"("no-type": "KeyError: \"Missing 'type' in message\"")",
        R"("type-int": "TypeError")", R"("unknown": "ValueError: Unknown message type: http.response.trailers")",
        R"("no-status": "KeyError: \"Missing 'status'\"")", R"("status-str": "TypeError")",
        R"("status-big": "OverflowError")", R"("headers-tuple": "TypeError")", R"("header-list-pair": "TypeError")",
        R"("header-3": "ValueError: Headers must be 2-tuples")", R"("header-str": "TypeError")",
        R"("body-str": "TypeError")", R"("more-int": "TypeError")"})
    EXPECT_NE(body.find(want), std::string::npos) << want << "\n" << body;
  EXPECT_EQ(body.back(), '!');
  // The last entry comes from a send made once the response is over, so the application needs time
  // to get there.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(eval_str("__import__('asgi_apps').seen_after[-1]"), "ASGI send buffer already consumed");
}

// Converting a header or the body can run the application's code, which may empty the list or the
// message being read: send works on what it held when called, and the worker lives on.
TEST(AsgiExecutor, SendHoldsWhatItReads) {
  auto ex = start("emptying_messages");
  ASSERT_TRUE(ex);
  auto r = run_one(*ex, get("/"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(body_of(*r), "done");
  ASSERT_EQ(r->headers.size(), 52u);
  EXPECT_EQ(r->headers[1], std::make_pair(std::string("x-odd"), std::string("2")));
  // The header at the last index shows that the list was read to its end although the application
  // emptied it on the way.
  EXPECT_EQ(r->headers[51].first, "x-49");
}

// A request body still arriving: the engine's source hands out pieces as they come; the test
// releases them from a timer on the one-thread runtime the source lives on.
class ScriptedSource final : public RequestBodySource {
 public:
  std::deque<Piece> arrived;
  std::optional<ServerError> failure;  // after what arrived
  // Not owned, and null until the reader registers itself through notify().
  BodyWaker* waker = nullptr;

  // An empty optional means that nothing is there yet and the reader should wait for the waker.
  // The failure is reported only once the queue is empty, so bytes that arrived before it are
  // still delivered.
  Result<std::optional<Piece>> take(std::size_t max) override {
    if (arrived.empty()) {
      if (failure) return fail(*failure);
      return std::optional<Piece>();
    }
    Piece& front = arrived.front();
    // Hands out the first part and leaves the rest at the front with its own end flag, so the part
    // never claims to be the last. With a max of 65536, a piece of 150000 bytes goes out as 65536,
    // 65536 and 18928.
    if (front.bytes.size() > max) {
      Piece part{front.bytes.slice(0, max), false};
      front.bytes = front.bytes.slice(max, front.bytes.size() - max);
      return std::optional<Piece>(std::move(part));
    }
    // An end without bytes also passes here, as its size of 0 is never above max.
    Piece p = std::move(front);
    arrived.pop_front();
    return std::optional<Piece>(std::move(p));
  }
  void notify(BodyWaker* w) noexcept override { waker = w; }
  // Queues before it wakes, so the reader finds the piece when it runs. The first piece may come
  // before a waker is registered and then simply waits in the queue.
  void bring(Piece p) {
    arrived.push_back(std::move(p));
    if (waker) waker->wake();
  }
};

// Runs one request whose body comes from `source`; `script` runs beside it on the same thread.
Result<AsgiResponse> run_with_source(AsgiExecutor& ex, ScriptedSource& source,
                                     std::function<asio::awaitable<void>()> script) {
  // Only this thread calls run(), so the request and the script take turns and the source needs no
  // lock.
  asio::io_context io(1);
  Result<AsgiResponse> out = fail(ServerError::internal_error("not run"));
  HttpRequest req = get("/");
  req.method = HttpMethod::POST;
  // The request holds a plain pointer, so the source has to live until run() returns below.
  req.body_source = &source;
  // An exception in a detached coroutine is dropped, and the result then keeps its "not run"
  // error.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out = co_await collect(co_await ex.run(req)); }, asio::detached);
  asio::co_spawn(io, script(), asio::detached);
  io.run();
  return out;
}

// Suspends only the calling coroutine. The thread is free meanwhile, so the request can use up
// what has arrived.
asio::awaitable<void> pause_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

// The data is placed in a Python bytes literal without escaping, so it must not hold quotes,
// backslashes, line breaks or non-ASCII bytes. The letters used here meet that.
std::string sha256_hex_of(const std::string& data) {
  GilGuard gil;
  PyRef h = test::eval_python(("__import__('hashlib').sha256(b'" + data + "').hexdigest()").c_str());
  return h ? PyUnicode_AsUTF8(h) : "";
}

TEST(AsgiExecutor, StreamedBodyReachesTheApplicationAsItArrives) {
  auto ex = start("body_digest");
  ASSERT_TRUE(ex);
  ScriptedSource source;
  std::string body;
  // 40 blocks of 10000 bytes make 400000. Neighbouring blocks have different letters, so a lost or
  // misplaced piece changes the digest.
  for (int i = 0; i < 40; ++i) body += std::string(10000, static_cast<char>('a' + i % 26));
  auto r = run_with_source(*ex, source, [&]() -> asio::awaitable<void> {
    // Pieces larger than one message, one that waits, and an end that brings no bytes.
    source.bring({Bytes::copy_of(std::string_view(body).substr(0, 150000)), false});
    // Lets the application use up the first piece and wait for more, so the next one has to wake
    // it.
    co_await pause_ms(20);
    source.bring({Bytes::copy_of(std::string_view(body).substr(150000)), false});
    co_await pause_ms(20);
    source.bring({Bytes(), true});
  });
  ASSERT_TRUE(r) << r.error().to_string();
  const std::string want = R"({"size": 400000, "sha256": ")" + sha256_hex_of(body) + R"(", "last": "end"})";
  EXPECT_EQ(body_of(*r), want);
}

TEST(AsgiExecutor, BodyThatBreaksOffEndsTheRequest) {
  auto ex = start("body_digest");
  ASSERT_TRUE(ex);
  ScriptedSource source;
  auto r = run_with_source(*ex, source, [&]() -> asio::awaitable<void> {
    source.bring({Bytes::copy_of("partial"), false});
    co_await pause_ms(20);
    // Set before the last piece is brought, because bringing it wakes the reader. The queue is
    // emptied first, so the application still gets "x" before the failure shows.
    source.failure = ServerError::connection_error("Client closed connection");
    source.bring({Bytes::copy_of("x"), false});
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ServerError::Kind::ConnectionError);
  // The client's error can be there before the application has seen the disconnect, so this is
  // polled.
  EXPECT_TRUE(wait_for_python("__import__('asgi_apps').seen_after[-1] == 'digest:disconnect'"));
}

TEST(AsgiExecutor, StatusRange) {
  auto ex = start("status_code");
  ASSERT_TRUE(ex);
  // Both ends of the allowed range, 100 and 999, and the nearest values outside it.
  for (auto [q, ok] : {std::pair{"99", false}, {"100", true}, {"999", true}, {"1000", false}}) {
    SCOPED_TRACE(q);
    auto r = run_one(*ex, get("/", q));
    EXPECT_EQ(r.has_value(), ok);
    if (!ok) {
      EXPECT_EQ(r.error().to_string(), std::string("ASGI protocol error: Invalid status code: ") + q);
    }
  }
}

TEST(AsgiExecutor, EveryRequestGetsAFreshContextUnderLoad) {
  auto ex = start("context_isolation");
  ASSERT_TRUE(ex);
  std::vector<HttpRequest> reqs;
  for (int i = 0; i < 300; ++i) reqs.push_back(get("/r" + std::to_string(i)));
  auto out = run_many(*ex, std::move(reqs));
  for (std::size_t i = 0; i < out.size(); ++i) {
    ASSERT_TRUE(out[i]) << out[i].error().to_string();
    EXPECT_EQ(out[i]->status, 200) << body_of(*out[i]);
    // Results stand in request order, so an answer given to the wrong request would show another
    // number. A value left over from an earlier request would take the place of None.
    EXPECT_EQ(body_of(*out[i]), "None|/r" + std::to_string(i));
  }
}

TEST(AsgiExecutor, RunningLoopAndTaskAvailableFromTheFirstStep) {
  auto ex = start("running_loop");
  ASSERT_TRUE(ex);
  auto r = run_one(*ex, get("/"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(body_of(*r), "ok");
}

TEST(AsgiExecutor, InlineFirstStepKeepsAPendingFuture) {
  // Needed only while the executor starts, so it is removed at once and later tests run with the
  // default.
  setenv("MERVANE_ASGI_INLINE_FASTPATH", "1", 1);
  auto ex = start("pending_future");
  unsetenv("MERVANE_ASGI_INLINE_FASTPATH");
  ASSERT_TRUE(ex);
  auto r = run_one(*ex, get("/"));
  ASSERT_TRUE(r) << r.error().to_string();
  // The first step ends in a future that is not ready, so the coroutine has to be carried on later
  // instead of being started again or dropped.
  EXPECT_EQ(body_of(*r), "resumed");
}

TEST(AsgiExecutor, InlineFirstStepCompletesWithoutTheLoop) {
  // Another spelling of the switch than "1", which must be accepted as well.
  setenv("MERVANE_ASGI_INLINE_FASTPATH", "on", 1);
  auto ex = start("chunks");
  unsetenv("MERVANE_ASGI_INLINE_FASTPATH");
  ASSERT_TRUE(ex);
  auto r = run_one(*ex, get("/"), "abc");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(body_of(*r), "[[3, false]]");
}

TEST(AsgiExecutor, StartUpErrors) {
  struct Row {
    const char* scheduler;
    const char* loop;
    bool fallback;
    const char* error;  // prefix; empty = starts
  };
  const Row rows[] = {
      {"Task", "UVLOOP", true, ""},  // uvloop is absent from the embedded interpreter: falls back
      {"fast", "asyncio", true, "Configuration error: Invalid asgi_scheduler 'fast': expected 'task' or 'callback'"},
      {"task", "Trio", true, "Configuration error: Invalid asgi_event_loop 'Trio': expected 'asyncio' or 'uvloop'"},
      {"task", "uvloop", false, "Runtime error: Failed to import uvloop and fallback disabled: ModuleNotFoundError"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.scheduler + std::string("/") + row.loop);
    ServerConfig cfg;
    // The first row writes both names with capitals and still starts, so case does not matter. The
    // error messages repeat the name as it was given.
    cfg.asgi_scheduler = row.scheduler;
    cfg.asgi_event_loop = row.loop;
    cfg.asgi_event_loop_fallback = row.fallback;
    {
      // The scope ends before the executor starts, so the GIL is not held during the start. The
      // failed import leaves an exception set, which has to be cleared before other Python calls
      // are made.
      GilGuard gil;
      if (PyRef m = PyRef::steal(PyImport_ImportModule("uvloop"))) GTEST_SKIP() << "uvloop installed";
      PyErr_Clear();
    }
    // Called directly, as the start helper would record the expected errors as failures.
    auto ex = AsgiExecutor::start(cfg, fixture_app("echo_scope"));
    if (*row.error == '\0') {
      EXPECT_TRUE(ex.has_value()) << ex.error().to_string();
    } else {
      ASSERT_FALSE(ex.has_value());
      // Only the beginning is compared, since Python's own words follow the exception's name.
      EXPECT_EQ(ex.error().to_string().rfind(row.error, 0), 0u) << ex.error().to_string();
    }
  }
}

// The callback scheduler drives the same applications without asyncio tasks, through the C-level
// send and through the coroutine's send method alike: awaits of every kind resume, failures answer
// at once, and nothing but a missing current task tells the two schedulers apart.
TEST(AsgiExecutor, CallbackSchedulerDrivesCoroutines) {
  struct Row {
    const char* app;
    const char* body;   // expected body, or
    const char* error;  // expected error
  };
  const Row rows[] = {
      {"chunks", "[[3, false]]", nullptr},
      {"stream", "ab", nullptr},
      {"slow_hello", "slow", nullptr},
      {"pending_future", "resumed", nullptr},
      {"running_loop", "no-task", nullptr},
      {"raise_before_start", nullptr, "Python error: ValueError: boom"},
      {"raise_after_start", nullptr, "Python error: RuntimeError: late failure"},
      {"return_without_body", nullptr, "ASGI protocol error: application returned without completing the response"},
      {"not_a_coroutine", nullptr, "Python error: KeyError: 'sync failure'"},
  };
  for (const char* fast : {"on", "OFF"}) {
    setenv("MERVANE_ASGI_FAST_CAPI", fast, 1);
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.app) + " fast_capi=" + fast);
      ServerConfig cfg;
      // Written with a capital, as case must not matter for this name either.
      cfg.asgi_scheduler = "Callback";
      auto ex = start(row.app, cfg);
      ASSERT_TRUE(ex);
      const auto t0 = std::chrono::steady_clock::now();
      // The three bytes matter only to the row that reports its body as [[3, false]].
      auto r = run_one(*ex, get("/"), "abc");
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));  // not the 30 s time-out
      if (row.body) {
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(body_of(*r), row.body);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), row.error);
      }
    }
  }
  unsetenv("MERVANE_ASGI_FAST_CAPI");
}

TEST(AsgiExecutor, CallbackSchedulerIsolatesContextsUnderLoad) {
  ServerConfig cfg;
  cfg.asgi_scheduler = "callback";
  setenv("MERVANE_ASGI_DRAIN_BATCH", "7", 1);  // many drain calls, each rescheduling the next
  auto ex = start("context_isolation", cfg);
  // The executor has taken its settings by now, so the small batch stays limited to this test.
  unsetenv("MERVANE_ASGI_DRAIN_BATCH");
  ASSERT_TRUE(ex);
  std::vector<HttpRequest> reqs;
  for (int i = 0; i < 300; ++i) reqs.push_back(get("/r" + std::to_string(i)));
  auto out = run_many(*ex, std::move(reqs));
  for (std::size_t i = 0; i < out.size(); ++i) {
    ASSERT_TRUE(out[i]) << out[i].error().to_string();
    // The same expectation as under the task scheduler: without a task to bring its own context,
    // each request must still begin with an unset value.
    EXPECT_EQ(body_of(*out[i]), "None|/r" + std::to_string(i));
  }
}

}  // namespace
}  // namespace mervane::py
