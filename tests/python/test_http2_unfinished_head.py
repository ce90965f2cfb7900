"""An HTTP/2 header block that is begun and never finished is a request head still arriving,
through the real server on every path that serves HTTP/2 (async worker over h2c, TLS and an h2c
upgrade; sync worker over h2c): it is closed after worker_timeout, as the rest of an HTTP/1 head
is; a stop closes it at once; it does not keep its connection from being evicted at
max_connections. Each time the server says GOAWAY NO_ERROR naming the last stream whose head came
whole, so the client knows the stalled stream was never processed. A replacement takes the block
if it comes."""

import socket
import subprocess
import time

import hpack
import pytest

from e2e_support import free_port, self_signed_cert, terminate, wait_until, when_listening
from test_full_worker import sockets_of
from test_graceful_stop import raw_http2, stop_time
from test_http2_abuse import (CONTINUATION, DATA, END_HEADERS, END_STREAM, GOAWAY, HEADERS, PREFACE, SETTINGS,
                              frame)
from test_http2_flow_control import H2Client, answers_h2
from test_worker_lifecycle import APPS, HERE

from mervane import ControlClient

NO_ERROR = 0
UPGRADE = (b"GET / HTTP/1.1\r\nHost: t\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
           b"HTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n\r\n")


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return self_signed_cert(tmp_path_factory.mktemp("unfinished-head-tls"))


class Server:
    """A server process started by the `server` fixture, and its output."""

    def __init__(self, proc, port, log):
        self.proc, self.port, self.log = proc, port, log

    def output(self):
        return self.log.read_text(errors="replace")


@pytest.fixture
def server(mervane_cmd, tmp_path, certs):
    """Starts a server on HTTP/2 and waits until it answers: a master with one worker, or a worker
    of its own (the sync worker serves h2c only so)."""
    started = []

    def start(worker_class, transport, *extra, master=False):
        port = free_port()
        mode = ["-w", "1"] if master else ["--worker-mode", "--worker-id", "0"]
        tls = transport == "tls"
        http2 = ["--ssl-enabled", "--ssl-certfile", certs[0], "--ssl-keyfile", certs[1]] if tls else ["--h2c"]
        log = tmp_path / f"server-{port}.log"
        with open(log, "wb") as out:
            proc = subprocess.Popen([*mervane_cmd, "run", *APPS[worker_class], "-p", str(port), *mode, *http2, *extra],
                                    cwd=HERE, stdout=out, stderr=subprocess.STDOUT)
        s = Server(proc, port, log)
        started.append(s)
        assert wait_until(lambda: answers_h2(port, tls), 30), s.output()
        return s

    yield start
    for s in started:
        terminate(s.proc)


class Stalled:
    """A client connection whose stream 1 has been answered and whose stream 3 has sent the start
    of its header block (a HEADERS frame without END_HEADERS), with stream 1's request so that the
    server has read both once stream 1 is answered. `query` is stream 1's."""

    def __init__(self, port, transport, query=""):
        tls = transport == "tls"
        # Heads are encoded in the order they go out: HPACK's dynamic table follows it.
        self.encoder = hpack.Encoder()
        one = b"" if transport == "upgrade" else self.head(f"/?{query}", tls)
        self.block = self.head("/3", tls)
        unfinished = frame(HEADERS, END_STREAM, 3, self.block[:3])
        if transport == "upgrade":  # stream 1 is the upgrading request
            self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
            self.sock.sendall(UPGRADE.replace(b"GET / ", f"GET /?{query} ".encode()) + PREFACE +
                              frame(SETTINGS, 0, 0, b"") + unfinished)
            reply = b""
            while b"\r\n\r\n" not in reply:  # one byte at a time: the frames after it stay unread
                reply += self.sock.recv(1) or pytest.fail(f"closed after {reply!r}")
            assert reply.startswith(b"HTTP/1.1 101 "), reply
        else:
            self.sock = raw_http2(port, tls)
            self.sock.sendall(frame(HEADERS, END_STREAM | END_HEADERS, 1, one) + unfinished)
        self.buf = b""
        self.frames = []
        if not query:
            self.until(lambda f: f[0] == DATA and f[2] == 1 and f[1] & END_STREAM)

    def head(self, path, tls):
        return self.encoder.encode([(":method", "GET"), (":scheme", "https" if tls else "http"), (":path", path),
                                    (":authority", "t")])

    def finish_block(self):
        self.sock.sendall(frame(CONTINUATION, END_HEADERS, 3, self.block[3:]))

    def next(self):
        """The server's next frame (type, flags, stream, payload), or None once it has closed; each
        read waits at most the socket's time-out."""
        while len(self.buf) < 9 or len(self.buf) < 9 + int.from_bytes(self.buf[:3], "big"):
            try:
                chunk = self.sock.recv(65536)
            except TimeoutError:
                raise
            except OSError:  # a reset, or a TLS connection closed without its close_notify
                chunk = b""
            if not chunk:
                return None
            self.buf += chunk
        n = int.from_bytes(self.buf[:3], "big")
        f = (self.buf[3], self.buf[4], int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF, self.buf[9:9 + n])
        self.buf = self.buf[9 + n:]
        self.frames.append(f)
        return f

    def until(self, condition):
        while (f := self.next()) is not None:
            if condition(f):
                return f
        pytest.fail(f"closed before the frame looked for: {self.frames}")

    def until_closed(self):
        while self.next() is not None:
            pass

    def closed(self):
        """Whether the server has closed the connection, looked at without waiting."""
        self.sock.settimeout(0.05)
        try:
            return self.next() is None
        except TimeoutError:
            return False
        finally:
            self.sock.settimeout(20)

    def goaways(self):
        return [(int.from_bytes(p[:4], "big"), int.from_bytes(p[4:8], "big")) for k, _, _, p in self.frames
                if k == GOAWAY]

    def answered(self, stream):
        return any(k == HEADERS and s == stream for k, _, s, _ in self.frames)

    def close(self):
        self.sock.close()


def times_out(server, worker_class, transport, **_):
    # A keep-alive time-out shorter than worker_timeout: the block, not the rest, bounds the wait.
    s = server(worker_class, transport, "-t", "4", "--keepalive", "2")
    started = time.monotonic()  # before the block is sent: its time counts from its read
    c = Stalled(s.port, transport)
    c.until_closed()
    took = time.monotonic() - started
    assert 3.5 < took < 7, took
    assert c.goaways() == [(1, NO_ERROR)] and not c.answered(3), c.frames


def stops(server, worker_class, transport, **_):
    # The default worker_timeout (30 s) would hold the stop for as long.
    s = server(worker_class, transport, master=worker_class == "async")
    c = Stalled(s.port, transport)
    assert stop_time(s.proc) < 3, s.output()
    c.until_closed()
    assert c.goaways() == [(1, NO_ERROR)] and not c.answered(3), c.frames


def stops_with_a_request_in_flight(server, worker_class, transport, tmp_path, **_):
    s = server(worker_class, transport, master=worker_class == "async")
    marker = tmp_path / "in-flight"
    c = Stalled(s.port, transport, f"1,{marker}")
    assert wait_until(marker.exists, 20), s.output()
    assert stop_time(s.proc) < 3, s.output()
    c.until_closed()
    # Stream 1 is answered whole after the GOAWAY that names it; stream 3 is dropped.
    assert c.goaways() == [(1, NO_ERROR)] and not c.answered(3), c.frames
    assert [(k, st) for k, _, st, _ in c.frames if k in (HEADERS, DATA)] == [(HEADERS, 1), (DATA, 1)], c.frames


def is_evicted(server, worker_class, transport, **_):
    # Every place of the worker is held by a connection whose only work is a block still
    # arriving: a new client is served, and one of them goes for it.
    limit = 8
    s = server(worker_class, transport, "--max-connections", str(limit), "--keepalive", "120")
    assert wait_until(lambda: sockets_of(s.proc.pid) <= 1, 10)  # the readiness probe's place is free again
    stalled = [Stalled(s.port, transport) for _ in range(limit)]
    try:
        newcomer = H2Client(s.port, transport == "tls")
        assert newcomer.response(newcomer.request("GET", "/"))[0] == b"200"
        newcomer.close()
        assert wait_until(lambda: sum(c.closed() for c in stalled) == 1, 10)
        [evicted] = [c for c in stalled if c.closed()]
        assert evicted.goaways() == [(1, NO_ERROR)] and not evicted.answered(3), evicted.frames
    finally:
        for c in stalled:
            c.close()


def takes_it_at_a_replacement(server, worker_class, transport, short_dir, **_):
    control = str(short_dir / "control.sock")
    s = server(worker_class, transport, "--control-socket", control, master=True)
    c = Stalled(s.port, transport)
    client = when_listening(lambda: ControlClient(control))
    assert client.restart_worker(None, True) == "restart scheduled for 1 workers"
    # The GOAWAY names the stream whose block is arriving: the block is served when it comes.
    c.until(lambda f: f[0] == GOAWAY)
    assert c.goaways() == [(3, NO_ERROR)], c.frames
    c.finish_block()
    c.until_closed()
    decoder = hpack.Decoder()  # the server's heads, in order: its dynamic table follows them
    heads = {st: dict(decoder.decode(p)) for k, _, st, p in c.frames if k == HEADERS}
    assert heads[3][":status"] == "200", c.frames


@pytest.mark.parametrize("condition, worker_class, transport", [
    pytest.param(times_out, "async", "h2c", id="time-out-async-h2c"),
    pytest.param(times_out, "async", "tls", id="time-out-async-tls"),
    pytest.param(times_out, "async", "upgrade", id="time-out-async-upgrade"),
    pytest.param(times_out, "sync", "h2c", id="time-out-sync-h2c"),
    pytest.param(stops, "async", "h2c", id="stop-async-h2c"),
    pytest.param(stops, "async", "tls", id="stop-async-tls"),
    pytest.param(stops, "sync", "h2c", id="stop-sync-h2c"),
    pytest.param(stops_with_a_request_in_flight, "async", "h2c", id="stop-in-flight-async-h2c"),
    pytest.param(stops_with_a_request_in_flight, "sync", "h2c", id="stop-in-flight-sync-h2c"),
    pytest.param(is_evicted, "async", "h2c", id="eviction-async-h2c"),
    pytest.param(is_evicted, "async", "tls", id="eviction-async-tls"),
    pytest.param(takes_it_at_a_replacement, "async", "h2c", id="replacement-async-h2c"),
])
def test_an_unfinished_header_block(server, tmp_path, short_dir, condition, worker_class, transport):
    condition(server, worker_class, transport, tmp_path=tmp_path, short_dir=short_dir)
