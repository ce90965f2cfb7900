"""ASGI applications served end to end by an async worker process, through real HTTP clients."""

import asyncio
import hashlib
import os
import socket
import struct
import subprocess
import sys
import time
from pathlib import Path

import httpx
import pytest

from e2e_support import free_port, wait_until

APPS = Path(__file__).resolve().parent / "asgi_apps"


class Worker:
    def __init__(self, proc: subprocess.Popen, port: int, log: Path):
        self.proc, self.port, self.log = proc, port, log
        self.url = f"http://127.0.0.1:{port}"

    def output(self) -> str:
        return self.log.read_text(errors="replace")


def start_worker(mervane_cmd, tmp_path: Path, target: str, *extra: str, env=None) -> Worker:
    port = free_port()
    log = tmp_path / f"worker-{port}.log"
    args = [*mervane_cmd, "run", target, "--worker-mode", "--worker-id", "0", "--worker-class", "async",
            "--protocol", "asgi", "--host", "127.0.0.1", "--port", str(port), *extra]
    with open(log, "wb") as out:
        proc = subprocess.Popen(args, cwd=APPS, stdout=out, stderr=subprocess.STDOUT,
                                env={**os.environ, **(env or {})})
    w = Worker(proc, port, log)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError(f"worker exited {proc.returncode}:\n{w.output()}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return w
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise AssertionError(f"worker did not listen:\n{w.output()}")


def stop_worker(w: Worker) -> None:
    if w.proc.poll() is None:
        w.proc.terminate()
        try:
            w.proc.wait(10)
        except subprocess.TimeoutExpired:
            w.proc.kill()
            w.proc.wait()


@pytest.fixture(params=["asyncio", "uvloop"])
def event_loop_name(request):
    return request.param


@pytest.fixture(params=["http1", "h2"])
def client(request):
    """Makes a client for a worker: HTTP/1.1, or HTTP/2 with prior knowledge."""
    h2 = request.param == "h2"

    def make(w):
        return httpx.Client(base_url=w.url, timeout=10, http1=not h2, http2=h2)

    make.http_version = "HTTP/2" if h2 else "HTTP/1.1"
    make.args = ["--h2c"] if h2 else []  # plain-TCP HTTP/2 is served with h2c enabled
    return make


@pytest.fixture
def serve(mervane_cmd, tmp_path):
    started = []

    def _serve(target, *extra, env=None):
        w = start_worker(mervane_cmd, tmp_path, target, *extra, env=env)
        started.append(w)
        return w

    yield _serve
    for w in started:
        stop_worker(w)


def test_fastapi(serve, event_loop_name, client):
    w = serve("fastapi_app:app", "--asgi-event-loop", event_loop_name, *client.args)
    with client(w) as c:
        r = c.get("/items/caf%C3%A9%20b", params={"q": "x y", "n": 3})
        assert r.status_code == 200, w.output()
        assert r.http_version == client.http_version
        assert r.json() == {"item_id": "café b", "q": "x y", "n": 3}
        assert r.headers["x-middleware"] == "seen"

        r = c.post("/echo", json={"a": [1, 2], "b": "ü"})
        assert r.json() == {"got": {"a": [1, 2], "b": "ü"}}

        r = c.get("/stream")
        assert r.text == "".join(f"line {i}\n" for i in range(5))
        assert r.headers["x-middleware"] == "seen"

        assert c.post("/background/one").json() == {"queued": "one"}
        deadline = time.monotonic() + 5
        while "one" not in c.get("/background").json()["done"] and time.monotonic() < deadline:
            time.sleep(0.02)
        assert "one" in c.get("/background").json()["done"]

        blob = os.urandom(3 * 1024 * 1024 + 17)
        r = c.post("/upload", content=blob, headers={"content-type": "application/octet-stream"})
        assert r.json() == {"size": len(blob), "sha256": hashlib.sha256(blob).hexdigest()}

        r = c.get("/boom")
        assert r.status_code == 500
        assert r.text == "Internal Server Error"  # the framework answered, then re-raised

        assert c.get("/missing").status_code == 404
    if event_loop_name == "uvloop":
        assert "falling back" not in w.output()


def test_starlette(serve, client):
    w = serve("starlette_app:app", *client.args)
    with client(w) as c:
        assert c.get("/hello/w%C3%B6rld").text == "hello wörld"
        assert c.get("/stream").content == b"alpha beta gamma"
        # A file streamed in several messages keeps its length: no chunked coding on HTTP/1.1.
        r = c.get("/file")
        assert r.content == bytes(range(256)) * 1000
        assert r.headers["content-length"] == str(256000) and "transfer-encoding" not in r.headers
        r = c.post("/body", data={"k": "v"})
        assert r.json() == {"len": 3, "ctype": "application/x-www-form-urlencoded"}


def test_django(serve, client):
    w = serve("django_app:app", *client.args)
    with client(w) as c:
        r = c.get("/")
        assert r.status_code == 200, w.output()
        assert r.http_version == client.http_version
        assert r.text == "django GET /"
        r = c.post("/echo/?q=1", content=b"payload", headers={"content-type": "text/plain"})
        assert r.json() == {"body": "payload", "q": "1"}


def test_inline_first_step_that_yields_goes_on_in_a_task(serve):
    # The first step runs on a dispatcher thread; a coroutine that yields there is handed to an
    # asyncio task, which from 3.12 on takes only native coroutines.
    w = serve("raw_app:slow", env={"MERVANE_ASGI_INLINE_FASTPATH": "on"})
    r = httpx.get(w.url + "/?0", timeout=10)
    assert (r.status_code, r.content) == (200, b"slow"), w.output()


@pytest.mark.parametrize("eager", ["on", "off"])
def test_the_first_step_runs_in_the_requests_own_task(serve, event_loop_name, eager):
    # Started eagerly or not, a request's coroutine runs from its first step in its own task, which
    # asyncio lists while pending; one that fails before any await is answered with a 500 and the
    # worker goes on; each task has a name of its own; the tasks of finished requests leave
    # asyncio's registry of tasks; a call_soon the application wraps on the loop stays in place and
    # is used; a task factory the application sets makes the tasks of later requests.
    w = serve("raw_app:own_task", "--asgi-event-loop", event_loop_name, env={"MERVANE_ASGI_EAGER_TASKS": eager})
    with httpx.Client(base_url=w.url, timeout=10) as c:
        assert c.get("/").text == "own-task listed same-task", w.output()
        assert c.get("/raise").status_code == 500
        assert c.get("/").text == "own-task listed same-task"
        for _ in range(40):
            c.get("/")
        names = [c.get("/name").text.split() for _ in range(2)]
        assert [kind for kind, _ in names] == ["str", "str"] and names[0][1] != names[1][1], names
        assert c.get("/registry").text == "refs-few dead-0"
        assert c.get("/wrap-call-soon").text.startswith("wrapped ")
        assert c.get("/").text == "own-task listed same-task"
        assert c.get("/wrap-call-soon").text == "wrapped calls"
        assert c.get("/factory").text == "factory-set"
        assert [c.get("/").text for _ in range(3)] == ["own-task listed from-factory same-task"] * 3
    output = w.output()
    assert output.count("Application error in GET /raise: Python error: RuntimeError") == 1, output
    assert "never retrieved" not in output, output


def test_event_loop_choice(serve, event_loop_name):
    w = serve("bare_app:app", "--asgi-event-loop", event_loop_name)
    body = httpx.get(w.url + "/", timeout=10).text
    assert body.startswith("uvloop" if event_loop_name == "uvloop" else "asyncio")


def test_context_isolation_under_concurrent_load(serve):
    w = serve("raw_app:isolation")

    async def run():
        limits = httpx.Limits(max_connections=32)
        async with httpx.AsyncClient(base_url=w.url, timeout=20, limits=limits) as c:
            return await asyncio.gather(*(c.get(f"/?{i}") for i in range(400)))

    responses = asyncio.run(run())
    for i, r in enumerate(responses):
        assert r.status_code == 200
        assert r.text == f"None|{i}"


@pytest.mark.parametrize("threads, workers", [("1", None), ("4", None), ("4", "4096")],
                         ids=["1-thread", "4-threads", "4-threads-packed"])
def test_responses_go_out_before_the_task_ends(serve, event_loop_name, threads, workers):
    # Kept-alive connections spread over the runtime threads (or, with more workers than CPUs,
    # share the first one); each response goes out as soon as it is complete, while its task still
    # runs, on whichever thread its connection lives.
    w = serve("raw_app:linger", "--async-worker-threads", threads, "--asgi-event-loop", event_loop_name,
              env={"MERVANE_WORKER_COUNT": workers} if workers else None)

    async def one_client(i):
        async with httpx.AsyncClient(base_url=w.url, timeout=20) as c:
            return [(await c.get(f"/{i}/{k}")).text for k in range(3)]

    async def run():
        return await asyncio.gather(*(one_client(i) for i in range(8)))

    # Every task lingers until /release: a response that waited for its task would never come.
    try:
        bodies = asyncio.run(run())
    except httpx.TimeoutException:
        pytest.fail(f"a response waited for its application's task to end\n{w.output()}")
    finally:
        httpx.get(w.url + "/release", timeout=20)
    assert bodies == [[f"/{i}/{k}" for k in range(3)] for i in range(8)], w.output()


@pytest.mark.parametrize(
    "target, body, reset",
    [
        pytest.param("stream_app:app", 0, False, id="no-body-fin"),
        pytest.param("stream_app:app", 10, True, id="body-rst"),
        pytest.param("stream_app:app&head=1", 10, False, id="head-sent-fin"),
        pytest.param("stream_app:app", 2 * 1024 * 1024, False, id="streamed-body-fin"),
        pytest.param("starlette_app:app", 0, False, id="starlette-poll-fin"),
    ],
)
def test_receive_after_the_body_reports_the_client_leaving(serve, tmp_path, target, body, reset):
    # The application has read its body and awaits receive (a long poll, an event stream before
    # its first event), or polls for the client leaving: the client closing its side or resetting
    # is what receive then reports.
    app, _, extra = target.partition("&")
    w = serve(app)
    marker = tmp_path / "left"
    s = socket.create_connection(("127.0.0.1", w.port), timeout=10)
    head = f"POST /listen?marker={marker}&{extra} HTTP/1.1\r\nHost: x\r\nContent-Length: {body}\r\n\r\n"
    s.sendall(head.encode() + b"b" * body)
    assert wait_until(lambda: Path(f"{marker}.ready").exists()), w.output()
    if reset:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    closed = time.monotonic()
    s.close()
    assert wait_until(lambda: marker.exists() and marker.read_text(), timeout=5), w.output()
    assert marker.read_text() == "http.disconnect"
    # Told as the client left, not at a time-out: within a second by the application's own clock.
    assert float(Path(f"{marker}.at").read_text()) - closed < 1.0
    assert httpx.get(w.url + "/hello/again" if "starlette" in app else w.url + "/download?n=0", timeout=10).is_success


def test_stops_on_sigterm(serve):
    w = serve("raw_app:hello", "--log-stdout")
    assert httpx.get(w.url + "/", timeout=10).text == "Hello, world"
    w.proc.terminate()
    assert w.proc.wait(10) == 0


def test_work_after_the_response_finishes_when_the_worker_stops(serve, event_loop_name, tmp_path):
    # Each request is answered at once and its application goes on working for a moment. The
    # worker is stopped as soon as every answer is in: that work still ends, and no task is
    # dropped pending (asyncio's "Task was destroyed but it is pending!").
    log = tmp_path / "after.log"
    w = serve("raw_app:after_response", "--asgi-event-loop", event_loop_name,
              env={"AFTER_RESPONSE_LOG": str(log)})

    async def run():
        async with httpx.AsyncClient(base_url=w.url, timeout=10) as c:
            return await asyncio.gather(*(c.get(f"/?{i}") for i in range(16)))

    assert all(r.text == "accepted" for r in asyncio.run(run()))
    w.proc.terminate()
    assert w.proc.wait(10) == 0
    assert sorted(log.read_text().split()) == sorted(str(i) for i in range(16))
    assert "Task was destroyed" not in w.output()


def _rss_kb(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


def _close_after_each(port: int, count: int, threads: int = 8) -> None:
    """`count` connections, one request each with Connection: close, read to the end."""
    from concurrent.futures import ThreadPoolExecutor

    request = b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"

    def run(n):
        for _ in range(n):
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(request)
                reply = b""
                while chunk := s.recv(65536):
                    reply += chunk
                assert reply.startswith(b"HTTP/1.1 200"), reply[:100]

    with ThreadPoolExecutor(threads) as pool:
        list(pool.map(run, [count // threads] * threads))


def test_memory_stays_flat_across_short_connections(serve):
    # Each connection used to leave a read buffer behind in the worker (~5 KB of RSS apiece).
    w = serve("raw_app:hello")
    _close_after_each(w.port, 2000)  # warm-up: pools, arenas, interpreter caches
    before = _rss_kb(w.proc.pid)
    _close_after_each(w.port, 8000)
    grown = _rss_kb(w.proc.pid) - before
    assert grown < 10 * 1024, f"RSS grew {grown} KB over 8000 connections"


def test_stops_at_the_request_limit(serve):
    w = serve("raw_app:hello", "--max-requests", "3", "--log-stdout")
    for _ in range(3):
        assert httpx.get(w.url + "/", headers={"connection": "close"}, timeout=5).status_code == 200
    # The limit is checked after the next accepted connection.
    try:
        httpx.get(w.url + "/", timeout=2)
    except httpx.HTTPError:
        pass
    assert w.proc.wait(10) == 0


def test_request_limit_lets_requests_in_flight_finish(serve):
    # The limit counts a request as it starts: a connection that arrives while the last counted
    # request is still in the application ends the accept loop, and the answer must still go out.
    w = serve("raw_app:slow", "--max-requests", "1")
    with socket.create_connection(("127.0.0.1", w.port), timeout=10) as slow:
        slow.sendall(b"GET /?1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        deadline = time.monotonic() + 5
        while True:  # more connections until one of them finds the limit reached
            try:
                socket.create_connection(("127.0.0.1", w.port), timeout=1).close()
            except OSError:
                break
            assert time.monotonic() < deadline, "the worker kept accepting"
            time.sleep(0.05)
        reply = b""
        while chunk := slow.recv(65536):
            reply += chunk
    assert reply.startswith(b"HTTP/1.1 200") and reply.endswith(b"slow"), reply
    assert w.proc.wait(10) == 0


def test_bind_address_must_be_numeric(mervane_cmd, tmp_path):
    args = [*mervane_cmd, "run", "raw_app:hello", "--worker-mode", "--worker-id", "0", "--worker-class", "async",
            "--protocol", "asgi", "--host", "localhost", "--port", str(free_port())]
    r = subprocess.run(args, cwd=APPS, capture_output=True, text=True, timeout=30)
    assert r.returncode != 0
    assert "Invalid bind address" in r.stderr + r.stdout
