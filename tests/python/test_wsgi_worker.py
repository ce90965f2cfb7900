"""The sync worker serving real WSGI applications, started as `mervane run ... --worker-mode`."""

import json
import os
import signal
import socket
import subprocess
import time
from pathlib import Path

import httpx
import pytest

from e2e_support import free_port, wait_until
from http1_server import Reader

APPS = Path(__file__).parent / "wsgi_apps"


class Worker:
    def __init__(self, mervane_cmd, tmp_path, app, *extra, port=None, worker_id=0, host="127.0.0.1"):
        self.port = port or free_port()
        self.out = tmp_path / f"worker-{self.port}-{worker_id}.out"
        env = dict(os.environ, MERVANE_LOG_SOCKET=str(tmp_path / "no-logger.sock"))
        cmd = [*mervane_cmd, "run", app, "--worker-mode", "--worker-id", str(worker_id), "--host", host,
               "--port", str(self.port), "--pythonpath", str(APPS), "--no-metrics-workers-enabled", *extra]
        with open(self.out, "wb") as out:
            self.proc = subprocess.Popen(cmd, cwd=tmp_path, env=env, stdout=out, stderr=subprocess.STDOUT)

    def wait_ready(self, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"worker exited {self.proc.returncode}: {self.output()}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return self
            except OSError:
                time.sleep(0.05)
        raise AssertionError("worker did not start: " + self.output())

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def output(self) -> str:
        return self.out.read_text(errors="replace")

    def stop(self, timeout=5.0) -> float:
        start = time.monotonic()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError("worker ignored SIGTERM: " + self.output())
        return time.monotonic() - start


@pytest.fixture
def start_worker(mervane_cmd, tmp_path):
    workers = []

    def start(app, *extra, ready=True, **kw):
        w = Worker(mervane_cmd, tmp_path, app, *extra, **kw)
        workers.append(w)
        return w.wait_ready() if ready else w

    yield start
    for w in workers:
        if w.proc.poll() is None:
            w.proc.kill()
            w.proc.wait()


def accepts(port) -> bool:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def raw_request(port, data: bytes, timeout=5.0) -> bytes:
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks)


# --- real frameworks --------------------------------------------------------------------------


def test_flask_app(start_worker):
    w = start_worker("flask_app:app")
    with httpx.Client(base_url=w.url, timeout=10) as c:
        assert c.get("/").text == "hello"
        assert c.get("/items/7", params={"q": "x y"}).json() == {"id": 7, "q": "x y"}
        r = c.post("/json", json={"k": [1, 2]})
        assert r.json() == {"received": {"k": [1, 2]}, "length": len(b'{"k":[1,2]}')}
        r = c.get("/cookies")
        assert sorted(v.split(";")[0] for v in r.headers.get_list("set-cookie")) == ["a=1", "b=2"]
        upload = c.post("/upload", content=iter([b"0123456789"] * 1000))
        assert upload.json() == {"size": 10000, "head": "0123456789", "chunked": "chunked"}
        assert c.get("/héllo wörld").text == "unicode route"
        failed = c.get("/fail")
        assert failed.status_code == 500
    assert "flask handler failed" in w.output()
    assert w.stop() < 3


def test_django_app(start_worker):
    w = start_worker("django_app:application")
    with httpx.Client(base_url=w.url, timeout=10) as c:
        r = c.post("/form", data={"name": "Zoë", "tag": ["a", "b"]})
        assert r.json() == {"name": "Zoë", "tags": ["a", "b"]}
        assert c.post("/body", content=b"abc\x00\xff").content == b"\xff\x00cba"
        assert c.get("/stream").content == b"part1-part2"
        stats = c.get("/stats").json()
    # close() of every earlier response ran (it fires request_finished and closes the stream).
    assert stats["stream_closed"] == 1
    assert stats["finished"] >= 3
    w.stop()


def test_wsgiref_validator_sees_no_fault(start_worker):
    w = start_worker("validated_app:application")
    with httpx.Client(base_url=w.url, timeout=10) as c:
        assert c.get("/v?x=1").text == "method=GET body= rest=0"
        assert c.post("/v", content=b"payload").text == "method=POST body=payload rest=0"
        # Without a Host header (HTTP/1.0) the server address fills SERVER_NAME and SERVER_PORT.
    raw = raw_request(w.port, b"GET /v HTTP/1.0\r\n\r\n")
    assert raw.startswith(b"HTTP/1.0 200"), raw
    w.stop()
    out = w.output()
    assert "Warning" not in out and "AssertionError" not in out, out


# --- responses as the application framed them -------------------------------------------------


def read_blocks(sock, blocks, timeout=5.0):
    """Reads until every expected block has arrived; returns the arrival time of each (monotonic)."""
    sock.settimeout(timeout)
    data, times = b"", []
    for block in blocks:
        while block not in data:
            chunk = sock.recv(65536)
            assert chunk, f"closed before {block!r}: {data!r}"
            data += chunk
        times.append(time.monotonic())
    return times


def test_generator_blocks_leave_as_they_are_yielded(start_worker, tmp_path):
    w = start_worker("framing_app:application")
    blocks = [b"block-%d\n" % i for i in range(4)]
    # Lock-step: block i+1 is produced only once the client holds block i, so a server that held a
    # block back would hold this test up until the application gave up waiting.
    gate = tmp_path / "gate"
    with socket.create_connection(("127.0.0.1", w.port)) as s:
        s.sendall(f"GET /drip?n=4&gate={gate} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        for i, block in enumerate(blocks):
            read_blocks(s, [block])
            (tmp_path / f"gate.{i + 1}").touch()
    # Four blocks 0.3 s apart reach the client one by one, the first at once.
    with socket.create_connection(("127.0.0.1", w.port)) as s:
        sent = time.monotonic()
        s.sendall(b"GET /drip?n=4&gap=0.3 HTTP/1.1\r\nHost: x\r\n\r\n")
        times = read_blocks(s, blocks)
    assert times[0] - sent < 0.2
    assert times[3] - times[0] > 0.6
    w.stop()


LENGTH_CASES = [
    # request, content-length expected (None: chunked), body, whether the connection is kept
    pytest.param(b"GET /drip?n=5&cl=40 HTTP/1.1", "40", b"".join(b"block-%d\n" % i for i in range(5)), True,
                 id="five-blocks-keep-their-length"),
    pytest.param(b"GET /drip?n=5&cl=40 HTTP/1.0\r\nConnection: keep-alive", "40",
                 b"".join(b"block-%d\n" % i for i in range(5)), True, id="five-blocks-http10"),
    pytest.param(b"GET /list?n=1&size=3145728&cl=3145728 HTTP/1.1", "3145728", b"A" * 3145728, True,
                 id="3MiB-block-keeps-its-length"),
    pytest.param(b"GET /list?n=16 HTTP/1.1", None, b"".join(bytes([65 + i]) * 65536 for i in range(16)), True,
                 id="1MiB-list"),
    pytest.param(b"HEAD /sized-empty?cl=52428800 HTTP/1.1", "52428800", b"", True, id="head-keeps-the-get-length"),
    pytest.param(b"GET /drip?n=5&cl=30 HTTP/1.1", "30", b"".join(b"block-%d\n" % i for i in range(5))[:30], False,
                 id="longer-than-declared-is-cut"),
]


@pytest.mark.parametrize("request_line,length,body,kept", LENGTH_CASES)
def test_application_length_frames_the_response(start_worker, request_line, length, body, kept):
    w = start_worker("framing_app:application")
    with socket.create_connection(("127.0.0.1", w.port), timeout=10) as s:
        s.sendall(request_line + b"\r\nHost: x\r\n\r\n" + b"GET /list?n=1&size=3 HTTP/1.1\r\nHost: x\r\n\r\n")
        r = Reader(s)
        resp = r.read_response(head_request=request_line.startswith(b"HEAD"))
        assert resp.header("content-length") == length
        assert (resp.header("transfer-encoding") == "chunked") == (length is None)
        assert resp.body == body
        if kept:
            assert r.read_response().body == b"AAA"
        else:
            assert r.at_eof() and r.buf == b"", "more than the declared length, or the next response"
    w.stop()


# --- the worker itself ------------------------------------------------------------------------


def test_idle_worker_stops_promptly_on_sigterm(start_worker):
    w = start_worker("limits_app:application")
    assert httpx.get(w.url + "/x").text == "/x"
    time.sleep(0.3)
    assert w.stop() < 2.0
    assert w.proc.returncode == 0


def test_request_limit_ends_the_worker(start_worker):
    w = start_worker("limits_app:application", "--max-requests", "1", "--sync-handler-threads", "1")
    assert httpx.get(w.url + "/one", headers={"Connection": "close"}).text == "/one"
    # The limit is looked at between connections: the next connection ends the accept loop.
    deadline = time.monotonic() + 5
    while w.proc.poll() is None and time.monotonic() < deadline:
        try:
            raw_request(w.port, b"GET /two HTTP/1.1\r\nHost: x\r\n\r\n", timeout=1)
        except OSError:
            pass
        time.sleep(0.1)
    assert w.proc.wait(timeout=5) == 0


def settle(w):
    """Waits until the worker has answered a whole request: the readiness probe's connection may
    still hold the only slot or queue place for a moment, and a connection arriving then is shed."""
    deadline = time.monotonic() + 10
    while not raw_request(w.port, b"GET /settle HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").startswith(
            b"HTTP/1.1 200"):
        assert time.monotonic() < deadline, "the worker never answered: " + w.output()
        time.sleep(0.05)


def connect_and_get(port, path: bytes, deadline: float) -> socket.socket:
    """A kept-alive connection that has been answered once (retried while the worker is still
    closing an earlier connection that held the only slot)."""
    while True:
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        try:
            if s.recv(4096).startswith(b"HTTP/1.1 200"):
                return s
        except ConnectionResetError:  # refused with the request unread
            pass
        s.close()
        assert time.monotonic() < deadline
        time.sleep(0.05)


def test_full_queue_sheds_connections(start_worker, tmp_path):
    w = start_worker("limits_app:application", "--sync-handler-threads", "1", "--sync-conn-queue-capacity", "1")
    gate = str(tmp_path / "gate")
    settle(w)

    def wait_for(path):
        deadline = time.monotonic() + 10
        while not os.path.exists(path):
            assert time.monotonic() < deadline, path + " never appeared: " + w.output()
            time.sleep(0.01)

    # The one handler thread is held inside the application, so the next connection stays queued
    # and the one after it finds the queue full.
    busy = socket.create_connection(("127.0.0.1", w.port))
    busy.sendall(b"GET /gate?" + gate.encode() + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    wait_for(gate + ".started")
    queued = socket.create_connection(("127.0.0.1", w.port))
    queued.sendall(b"GET /queued HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    try:
        # Shed, but told so: the worker is full.
        assert raw_request(w.port, b"GET /shed HTTP/1.1\r\nHost: x\r\n\r\n").startswith(b"HTTP/1.1 503 ")
    finally:
        open(gate + ".release", "w").close()
    for s, path in ((busy, b"/gate"), (queued, b"/queued")):
        s.settimeout(5)
        data = b""
        while chunk := s.recv(4096):
            data += chunk
        s.close()
        assert data.startswith(b"HTTP/1.1 200") and data.endswith(path), data
    w.stop()


def test_sigterm_closes_idle_connections_and_serves_a_request_that_came(start_worker, tmp_path):
    # At the stop, a connection between requests is closed without a word, while one whose next
    # request has already come is served (with "connection: close") rather than dropped; the
    # request in flight is answered, and the worker then ends cleanly. The only handler thread is
    # held meanwhile, so the request that came waits unread until the stop has looked at it.
    w = start_worker("limits_app:application", "--sync-handler-threads", "1")
    settle(w)
    deadline = time.monotonic() + 10
    gate = str(tmp_path / "gate")
    with connect_and_get(w.port, b"/a", deadline) as idle, connect_and_get(w.port, b"/b", deadline) as spoken, \
            socket.create_connection(("127.0.0.1", w.port), timeout=10) as busy:
        busy.sendall(f"GET /gate?{gate} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        assert wait_until(lambda: os.path.exists(gate + ".started"))
        spoken.sendall(b"GET /c HTTP/1.1\r\nHost: x\r\n\r\n")
        w.proc.send_signal(signal.SIGTERM)
        # The worker closes its listener as it takes the signal.
        assert wait_until(lambda: not accepts(w.port)), "the worker kept listening"
        open(gate + ".release", "w").close()
        answers = []
        for s in (idle, spoken, busy):
            s.settimeout(5)
            data = b""
            while chunk := s.recv(4096):
                data += chunk
            answers.append(data)
    assert answers[0] == b""
    assert answers[1].startswith(b"HTTP/1.1 200") and answers[1].endswith(b"/c"), answers[1]
    assert b"connection: close" in answers[1].lower()
    assert answers[2].startswith(b"HTTP/1.1 200") and answers[2].endswith(b"/gate"), answers[2]
    assert w.proc.wait(timeout=10) == 0


def test_two_workers_share_the_port(start_worker):
    a = start_worker("limits_app:application", worker_id=0)
    b = start_worker("limits_app:application", port=a.port, worker_id=1)
    for _ in range(20):
        assert httpx.get(a.url + "/s", headers={"Connection": "close"}).status_code == 200
    assert b.proc.poll() is None
    a.stop()
    b.stop()


@pytest.mark.parametrize(
    "app, extra, message",
    [
        ("no_such_module_xyz:app", (), "ModuleNotFoundError: No module named 'no_such_module_xyz'"),
        ("limits_app:missing", (), "AttributeError: module 'limits_app' has no attribute 'missing'"),
        ("limits_app:time", (), "WsgiInterfaceError"),
        ("limits_app:application", ("host", "::1"), "Invalid bind address"),
    ],
    ids=["missing_module", "missing_callable", "not_callable", "unbracketed_ipv6"],
)
def test_start_failures(start_worker, app, extra, message):
    kw = {"host": extra[1]} if extra[:1] == ("host",) else {}
    w = start_worker(app, ready=False, **kw)
    assert w.proc.wait(timeout=20) != 0
    assert message in w.output()
