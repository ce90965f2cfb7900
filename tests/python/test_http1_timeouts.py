"""End-to-end tests of the time-outs of the HTTP/1 connection loops over real sockets: idle
keep-alive connections, silent and trickling clients, stalled bodies and clients that stop reading.

Every case runs against both loops (the sync handler and the async entry), served by the C++
test server with a 1 s worker_timeout and keep-alive time-out.
"""

from __future__ import annotations

import re
import socket
import time

import pytest

from http1_server import LoopServer, Reader, find_server_binary, get

pytestmark = pytest.mark.skipif(find_server_binary() is None, reason="mervane_test_server is not built")

LOOPS = ["sync", "async"]


@pytest.fixture(scope="module", params=LOOPS)
def fast_server(request):
    # One runtime thread: the async entry then runs without a strand.
    s = LoopServer(request.param, "--keepalive", "1", "--worker-timeout", "1", "--threads", "1")
    yield s
    s.stop()


def test_idle_keep_alive_connection_times_out(fast_server):
    with fast_server.connect() as s:
        s.sendall(get("/hello"))
        r = Reader(s)
        assert r.read_response().status == 200
        start = time.monotonic()
        assert r.at_eof(timeout=10)
        assert 0.5 < time.monotonic() - start < 8
    fast_server.wait_line(r"LOG WARN .*(Request timeout after 1s|Resource temporarily unavailable)")


def test_silent_client_is_bounded_before_any_byte(fast_server):
    with fast_server.connect() as s:
        start = time.monotonic()
        assert Reader(s).at_eof(timeout=10)
        assert time.monotonic() - start < 8


def test_stalled_body_times_out_without_response(fast_server):
    with fast_server.connect() as s:
        s.sendall(b"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc")
        r = Reader(s)
        assert r.at_eof(timeout=20)  # worker_timeout is 1 s; the rest is room for a loaded machine
        assert r.buf == b""


@pytest.mark.parametrize("kind", ["file", "full"])
def test_client_that_stops_reading_is_dropped(fast_server, tmp_path, kind):
    # A body far larger than the socket buffers to a client that reads nothing for a while: each
    # wait for room is bounded by worker_timeout, then the server gives the connection up.
    if kind == "file":
        size = 1 << 30
        big = tmp_path / "sparse.bin"
        with open(big, "wb") as f:
            f.truncate(size)
        target = f"/file?path={big}"
    else:
        size = 64 << 20
        target = f"/big?n={size}"
    mark = len(fast_server.lines)
    with fast_server.connect(timeout=10) as s:
        s.sendall(get(target))
        # Reads nothing until the server has given the connection up: the response's record, cut.
        fast_server.wait_line(rf"^ACCESS 200 \d+ GET {re.escape(target)} .* cut$", 30, mark)
        received = 0
        try:
            while chunk := s.recv(1 << 20):
                received += len(chunk)
        except ConnectionResetError:
            pass
        assert received < size
    assert not fast_server.matching(rf"^ACCESS 200 {size} GET ")


def send_in_pieces(s: socket.socket, raw: bytes, gap: float) -> None:
    """Sends a head in five pieces `gap` seconds apart, stopping quietly once the server closed."""
    try:
        for i, part in enumerate((raw[:4], raw[4:8], raw[8:12], raw[12:16], raw[16:])):
            if i:
                time.sleep(gap)
            s.sendall(part)
    except OSError:
        pass


@pytest.mark.parametrize("gap, served", [(0.15, True), (0.45, False)], ids=["within", "trickling"])
def test_head_has_one_deadline_from_its_first_byte(fast_server, gap, served):
    # No single wait reaches the 1 s limits, but the whole head must come within worker_timeout of
    # its first byte: five pieces 0.15 s apart make it, 0.45 s apart (1.8 s in all) are cut.
    with fast_server.connect() as s:
        start = time.monotonic()
        send_in_pieces(s, get("/hello"), gap)
        r = Reader(s)
        if served:
            assert r.read_response().body == b"hello world\n"
        else:
            assert r.at_eof(timeout=5) and r.buf == b""
            assert time.monotonic() - start < 3


@pytest.mark.parametrize("loop", LOOPS)
@pytest.mark.parametrize("raw", [get("/hello"), b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"], ids=["h2c-check", "preface"])
def test_head_deadline_holds_while_the_entry_reads(loop, raw):
    # The head read before the h2c check, and an HTTP/2 preface coming byte by byte, have the same
    # deadline.
    s = LoopServer(loop, "--h2c", "--keepalive", "1", "--worker-timeout", "1", "--threads", "1")
    try:
        with s.connect() as c:
            start = time.monotonic()
            send_in_pieces(c, raw, 0.45)
            r = Reader(c)
            assert r.at_eof(timeout=5) and r.buf == b""
            assert time.monotonic() - start < 3
    finally:
        s.stop()


@pytest.mark.parametrize("loop", LOOPS)
def test_head_deadline_holds_after_the_entry_hands_over(loop):
    # "PRI" could begin the HTTP/2 preface, so the entry waits for more before the HTTP/1 loop takes
    # the head over; the head's deadline still runs from its first byte: 1 s, not 1 s from the
    # hand-over at 0.8 s (which would let the head end at 1.4 s).
    s = LoopServer(loop, "--keepalive", "1", "--worker-timeout", "1", "--threads", "1")
    try:
        with s.connect() as c:
            c.sendall(b"PRI")
            time.sleep(0.8)
            c.sendall(b" /hello HTTP/1.1\r\nHost: a\r\n")
            time.sleep(0.6)
            try:
                c.sendall(b"\r\n")
            except OSError:
                pass
            r = Reader(c)
            assert r.at_eof(timeout=5) and r.buf == b""
    finally:
        s.stop()
