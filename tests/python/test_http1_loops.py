"""End-to-end tests of the HTTP/1 connection loops over real sockets.

Every case runs against both loops (the sync handler and the async entry), served by the C++
test server with its routing application. Log and access records come back through the server's
own log client.
"""

from __future__ import annotations

import email.utils
import http.client
import json
import os
import re
import socket
import struct
import subprocess
import threading
import time
from pathlib import Path

import pytest

from e2e_support import wait_until
from http1_server import LoopServer, Reader, exchange, find_server_binary, get

pytestmark = pytest.mark.skipif(find_server_binary() is None, reason="mervane_test_server is not built")

LOOPS = ["sync", "async"]


@pytest.fixture(scope="module", params=LOOPS)
def server(request):
    s = LoopServer(request.param, "--threads", "2")
    yield s
    s.stop()


# --- responses of every body kind ---------------------------------------------------------------

BODY_CASES = [
    # path, expected body, framing header, access size (the body bytes sent, whatever its shape)
    pytest.param("/hello", b"hello world\n", ("content-length", "12"), 12, id="full"),
    pytest.param("/empty", b"", ("content-length", "0"), 0, id="empty"),
    # No content-length on a 204 (RFC 9110 section 8.6), even one the application gave.
    pytest.param("/status?code=204", b"", ("content-length", None), 0, id="204-empty"),
    pytest.param("/status?code=204&cl=0", b"", ("content-length", None), 0, id="204-own-length-dropped"),
    pytest.param("/stream", b"alpha-beta-gamma", ("transfer-encoding", "chunked"), 16, id="stream"),
    pytest.param("/stream?cl=16", b"alpha-beta-gamma", ("content-length", "16"), 16, id="stream-own-length"),
    pytest.param("/empty-chunked", b"", ("transfer-encoding", "chunked"), 0, id="empty-chunked"),
    pytest.param("/big?n=3145728&cl=3145728", b"x" * 3145728, ("content-length", "3145728"), 3145728,
                 id="3MiB-own-length"),
]


@pytest.mark.parametrize("path,body,framing,size", BODY_CASES)
def test_body_kinds_are_framed(server, path, body, framing, size):
    (resp,) = exchange(server, get(path))
    assert resp.status in (200, 204)
    assert resp.body == body
    assert resp.header(framing[0]) == framing[1]
    # A message never carries both framings.
    assert not ("content-length" in resp.header_names() and "transfer-encoding" in resp.header_names())
    server.wait_line(rf"^ACCESS {resp.status} {size} GET {path.replace('?', '[?]')} HTTP/1.1 127.0.0.1$")


def test_async_stream_body(server):
    with server.connect() as s:
        s.sendall(get("/astream"))
        r = Reader(s)
        if server.proc.args[2] == "sync":
            resp = r.read_response(head_request=True)
            assert resp.header("transfer-encoding") == "chunked"
            assert r.at_eof()
            server.wait_line(r"LOG ERROR .*Async body stream cannot be sent from sync writer")
        else:
            resp = r.read_response()
            # One chunk per non-empty item, upper-case hexadecimal sizes.
            assert b"\r\nFF\r\n" in resp.raw_head + r.buf or resp.body == b"one-" + b"z" * 255
            assert resp.body == b"one-" + b"z" * 255


def test_async_stream_raw_chunks():
    s = LoopServer("async")
    try:
        with s.connect() as c:
            c.sendall(get("/astream", "Connection: close\r\n"))
            data = b""
            while chunk := c.recv(65536):
                data += chunk
        body = data.split(b"\r\n\r\n", 1)[1]
        assert body == b"4\r\none-\r\nFF\r\n" + b"z" * 255 + b"\r\n0\r\n\r\n"
    finally:
        s.stop()


# --- the application's content-length ---------------------------------------------------------

LENGTH_CASES = [
    # path, body received, ERROR line (None: the body matched), whether the connection is kept
    pytest.param("/hello?cl=12", b"hello world\n", None, True, id="full-matches"),
    pytest.param("/hello?cl=5", b"hello", "longer than its Content-Length of 5 bytes, cut there", False,
                 id="full-longer-is-cut"),
    pytest.param("/hello?cl=40", b"hello world\n", "of 12 bytes shorter than its Content-Length of 40", False,
                 id="full-shorter"),
    pytest.param("/stream?cl=10", b"alpha-beta", "longer than its Content-Length of 10 bytes, cut there", False,
                 id="stream-longer-is-cut"),
    pytest.param("/stream-cl", b"alpha-beta-gamma", "of 16 bytes shorter than its Content-Length of 999", False,
                 id="stream-shorter"),
    pytest.param("/empty?cl=3", b"", "of 0 bytes shorter than its Content-Length of 3", False, id="empty-shorter"),
]


@pytest.mark.parametrize("version", ["HTTP/1.1", "HTTP/1.0"])
@pytest.mark.parametrize("path,body,fault,kept", LENGTH_CASES)
def test_application_length_frames_the_body(server, path, body, fault, kept, version):
    # The response keeps the application's content-length and never sends more; a body that does
    # not match it is logged (naming the request) and ends the connection, so nothing that follows
    # is served, and its access record says it was cut.
    keep = "Connection: keep-alive\r\n" if version == "HTTP/1.0" else ""
    with server.connect() as s:
        s.sendall(get(path, keep, version) + get("/seen?behind", keep, version))
        r = Reader(s)
        # A body cut short cannot be read by its length: its head alone, then up to the close.
        resp = r.read_response(head_request=not kept)
        assert resp.header("transfer-encoding") is None and resp.header("content-length") is not None
        if kept:
            assert resp.body == body
            assert r.read_response().body == b"GET /seen behind 0"
        else:
            assert r.at_eof()
            assert r.buf == body
    target = path.split("?")[0]
    cut = " cut" if fault else ""
    server.wait_line(rf"^ACCESS 200 \d+ GET {re.escape(path)} {version} 127.0.0.1{cut}$")
    if fault:
        server.wait_line(f"^LOG ERROR Response to GET {re.escape(target)}: body {re.escape(fault)}; connection closed$")


def test_async_stream_keeps_the_application_length():
    s = LoopServer("async")
    try:
        (resp, behind) = exchange(s, get("/astream?cl=259") + get("/seen?behind"), count=2)
        assert resp.header("content-length") == "259" and resp.header("transfer-encoding") is None
        assert resp.body == b"one-" + b"z" * 255 and behind.body == b"GET /seen behind 0"
        with s.connect() as c:
            c.sendall(get("/astream?cl=100") + get("/seen?behind"))
            r = Reader(c)
            assert r.read_response(head_request=True).header("content-length") == "100"
            assert r.at_eof() and r.buf == b"one-" + b"z" * 96
        s.wait_line("LOG ERROR Response to GET /astream: body longer than its Content-Length of 100 bytes")
    finally:
        s.stop()


NO_BODY_CASES = [
    # request line, headers of the answer: (name, value or None)
    pytest.param("HEAD /empty?cl=52428800", [("content-length", "52428800")], id="head-keeps-own-length"),
    pytest.param("HEAD /stream?cl=16", [("content-length", "16"), ("transfer-encoding", None)], id="head-of-a-stream"),
    pytest.param("GET /status?code=304", [("content-length", None), ("transfer-encoding", None)], id="304-adds-none"),
    pytest.param("GET /status?code=304&cl=7", [("content-length", "7")], id="304-keeps-own-length"),
    pytest.param("GET /status?code=204&cl=9", [("content-length", None)], id="204-drops-own-length"),
]


@pytest.mark.parametrize("line,fields", NO_BODY_CASES)
def test_responses_without_a_body(server, line, fields):
    # No body bytes follow these heads: the next response comes right after, on the same connection.
    raw = f"{line} HTTP/1.1\r\nHost: t\r\n\r\n".encode() + get("/seen?behind")
    with server.connect() as s:
        s.sendall(raw)
        r = Reader(s)
        resp = r.read_response(head_request=True)
        for name, value in fields:
            assert resp.header(name) == value, name
        assert r.read_response().body == b"GET /seen behind 0"


IMF_FIXDATE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} "
                         r"\d\d:\d\d:\d\d GMT$")


def test_every_response_is_dated(server):
    raws = [get("/hello"), get("/stream"), get("/status?code=204"), get("/fail"),
            b"PROPFIND / HTTP/1.1\r\nHost: t\r\n\r\n", b"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n"]
    for raw in raws:
        before = time.time()
        (resp,) = exchange(server, raw)
        after = time.time()
        dates = [v for k, v in resp.headers if k.lower() == "date"]
        assert len(dates) == 1, raw
        assert IMF_FIXDATE.match(dates[0]), dates[0]
        # Whole seconds, of the moment the head was written.
        assert int(before) - 1 <= email.utils.parsedate_to_datetime(dates[0]).timestamp() <= after, dates[0]


def test_http10_close_does_not_reset(server):
    # Bytes after an HTTP/1.0 request (more than one read takes) are dropped at the close, not left
    # to reset the connection: a reset can destroy the response before the client reads it.
    for _ in range(10):
        with server.connect() as s:
            s.sendall(b"GET /hello HTTP/1.0\r\nHost: t\r\n\r\n" + b"x" * 100000)
            data = b""
            while chunk := s.recv(65536):  # a reset raises ConnectionResetError here
                data += chunk
            assert data.startswith(b"HTTP/1.0 200 OK\r\n") and data.endswith(b"hello world\n")


def test_head_sends_same_head_without_body(server):
    with server.connect() as s:
        s.sendall(b"HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n" + get("/hello"))
        r = Reader(s)
        head = r.read_response(head_request=True)
        assert head.header("content-length") is None  # what HEAD's body holds is not GET's
        # The next response starts right after the head: no body bytes were sent for HEAD.
        nxt = r.read_response()
        assert nxt.body == b"hello world\n"


# --- connection reuse --------------------------------------------------------------------------


def test_keep_alive_reuse_with_http_client(server):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=5)
    conn.request("GET", "/hello")
    first = conn.getresponse()
    assert first.read() == b"hello world\n"
    sock = conn.sock
    for i in range(3):
        conn.request("POST", "/echo", body=f"body-{i}".encode())
        resp = conn.getresponse()
        assert resp.read() == f"body-{i}".encode()
    assert conn.sock is sock, "the connection was not kept"
    conn.close()


def test_pipelined_requests_in_one_write(server):
    raw = get("/hello") + b"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc" + get("/stream") + get("/empty")
    responses = exchange(server, raw, count=4)
    assert [r.body for r in responses] == [b"hello world\n", b"abc", b"alpha-beta-gamma", b""]


def test_curl_serves_and_reuses(server):
    url = f"http://127.0.0.1:{server.port}/hello"
    out = subprocess.run(["curl", "-sS", "-v", url, url], capture_output=True, timeout=20)
    assert out.stdout == b"hello world\nhello world\n"
    assert b"Re-using existing connection" in out.stderr or b"Reusing existing connection" in out.stderr


VERSION_CASES = [
    # request version, extra header, connection header expected, closed after
    pytest.param("HTTP/1.0", "", "close", True, id="http10-close"),
    pytest.param("HTTP/1.0", "Connection: keep-alive\r\n", "keep-alive", False, id="http10-keep-alive"),
    pytest.param("HTTP/1.1", "Connection: close\r\n", "close", True, id="http11-close"),
    pytest.param("HTTP/1.1", "", None, False, id="http11-default"),
]


@pytest.mark.parametrize("version,extra,conn_header,closed", VERSION_CASES)
def test_keep_alive_decisions(server, version, extra, conn_header, closed):
    with server.connect() as s:
        s.sendall(get("/hello", extra, version))
        r = Reader(s)
        resp = r.read_response()
        assert resp.status_line.startswith(version)
        assert resp.header("connection") == conn_header
        assert r.at_eof(timeout=0.5 if not closed else 5) == closed


def test_unknown_length_on_http10_is_sent_raw_and_closed(server):
    with server.connect() as s:
        s.sendall(get("/stream", "Connection: keep-alive\r\n", "HTTP/1.0"))
        r = Reader(s)
        resp = r.read_response()  # no framing: the body runs to the close
        assert resp.header("connection") == "close"
        assert resp.header("transfer-encoding") is None
        assert resp.body == b"alpha-beta-gamma"


# --- request bodies ----------------------------------------------------------------------------

CHUNKED_CASES = [
    pytest.param(b"5\r\nhello\r\n0\r\n\r\n", b"hello", id="one-chunk"),
    pytest.param(b"05\r\nhello\r\n0005;ext=\"a b\"\r\n worl\r\n0\r\n\r\n", b"hello worl", id="zeros-and-extension"),
    pytest.param(b"3\r\nabc\r\n0\r\nTrailer: x\r\nOther: y\r\n\r\n", b"abc", id="trailers"),
    pytest.param(b"0\r\n\r\n", b"", id="last-chunk-only"),
    # Beyond what is read before the call, and one chunk over 16 MiB: no limit, nothing lost.
    pytest.param(b"1000001\r\n" + b"z" * 0x1000001 + b"\r\n3\r\nend\r\n0\r\n\r\n", b"z" * 0x1000001 + b"end",
                 id="over-16MiB"),
]


@pytest.mark.parametrize("chunks,body", CHUNKED_CASES)
def test_chunked_upload(server, chunks, body):
    raw = b"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + get("/hello")
    echo, nxt = exchange(server, raw, count=2)
    assert echo.body == body
    assert echo.header("x-body-length") == str(len(body))
    assert nxt.body == b"hello world\n"


BAD_CHUNK_CASES = [
    pytest.param(b"-5\r\nhello\r\n0\r\n\r\n", 400, "Invalid chunk size", id="negative"),
    pytest.param(b"+5\r\nhello\r\n0\r\n\r\n", 400, "Invalid chunk size", id="plus"),
    pytest.param(b"\r\n", 400, "Invalid chunk size", id="empty-line"),
    pytest.param(b"3\r\nabcXY0\r\n\r\n", 400, "Missing CRLF after chunk data", id="no-crlf-after-data"),
    pytest.param(b"\xff\r\n", 400, "Invalid chunk line", id="not-utf8"),
    pytest.param(b"1" * 70000, 400, "Chunk line too long", id="endless-size-line"),
    pytest.param(b"0\r\nX-Trailer: " + b"a" * 70000, 400, "Chunk line too long", id="endless-trailer"),
]


@pytest.mark.parametrize("chunks,status,error", BAD_CHUNK_CASES)
def test_bad_chunked_bodies_are_refused_and_closed(server, chunks, status, error):
    with server.connect() as s:
        s.sendall(b"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks)
        r = Reader(s)
        resp = r.read_response()
        assert resp.status == status
        assert error in json.loads(resp.body)["error"]
        assert r.at_eof()
        assert r.buf == b""
    server.wait_line(rf"LOG WARN .*{error}")
    server.wait_line(rf"^ACCESS {status} \d+ POST /echo HTTP/1.1")


def test_huge_content_length_reserves_nothing_up_front(server):
    # A body announced as ~1 PB: memory follows the bytes that arrive; the client closing ends
    # only this connection.
    with server.connect() as s:
        s.sendall(b"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 999999999999999\r\n\r\n" + b"x" * 1000)
        time.sleep(0.2)
    server.wait_line(r"LOG WARN .*Client closed connection")
    (resp,) = exchange(server, get("/hello"))
    assert resp.body == b"hello world\n"


def test_expect_100_continue(server):
    with server.connect() as s:
        s.sendall(b"POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n")
        r = Reader(s)
        line = b"HTTP/1.1 100 Continue\r\n\r\n"
        assert r.read_exact_line(line) == line
        s.sendall(b"data")
        resp = r.read_response()
        assert resp.body == b"data"


def test_no_continue_to_http10(server):
    # An HTTP/1.0 client knows no interim response: its answer is the first thing it reads.
    (resp,) = exchange(server, b"POST /echo HTTP/1.0\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\ndata")
    assert resp.status_line == "HTTP/1.0 200 OK" and resp.body == b"data"


def test_no_continue_without_a_body(server):
    (resp,) = exchange(server, b"POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n")
    assert resp.status == 200 and resp.body == b""


# --- file bodies -------------------------------------------------------------------------------


@pytest.fixture()
def data_file(tmp_path):
    p = tmp_path / "data.bin"
    p.write_bytes(bytes(range(100)))
    return p


FILE_CASES = [
    pytest.param("offset=10&len=5", bytes(range(10, 15)), 5, id="offset-and-len"),
    pytest.param("offset=40", bytes(range(40, 100)), 60, id="to-end"),
    pytest.param("", bytes(range(100)), 100, id="whole"),
]


@pytest.mark.parametrize("query,body,size", FILE_CASES)
def test_file_bodies(server, data_file, query, body, size):
    path = f"/file?path={data_file}&{query}"
    responses = exchange(server, get(path) + get(path, version="HTTP/1.1"), count=2)
    for resp in responses:
        assert resp.header("content-length") == str(len(body))
        assert resp.body == body
    server.wait_line(rf"^ACCESS 200 {size} GET /file")


def test_large_file_body_is_sent_whole(server, tmp_path):
    p = tmp_path / "large.bin"
    payload = bytes(range(256)) * 8192  # 2 MiB, more than a socket buffer
    p.write_bytes(payload)
    (resp,) = exchange(server, get(f"/file?path={p}"))
    assert resp.body == payload


def test_short_file_ends_the_connection(server, tmp_path):
    p = tmp_path / "short.bin"
    p.write_bytes(b"0123456789")
    with server.connect() as s:
        s.sendall(get(f"/file?path={p}&offset=5&len=20") + get("/hello"))
        r = Reader(s)
        head = r.read_response(head_request=True)
        assert head.header("content-length") == "20"
        assert r.at_eof()
        assert r.buf == b"56789"  # never followed by the next response
    server.wait_line(r"LOG ERROR .*file body ended before its announced length")


def test_missing_file_fails_before_any_byte(server, tmp_path):
    with server.connect() as s:
        s.sendall(get(f"/file?path={tmp_path}/absent&len=3"))
        r = Reader(s)
        assert r.at_eof()
        assert r.buf == b""


def test_head_of_file_sends_no_body(server, data_file):
    # No length is made up for HEAD from what the application gave it (the file's size): only one
    # the application states itself is sent.
    target = b"/file?path=%s" % str(data_file).encode()
    with server.connect() as s:
        s.sendall(b"HEAD %s HTTP/1.1\r\nHost: t\r\n\r\nHEAD %s&cl=100 HTTP/1.1\r\nHost: t\r\n\r\n" % (target, target)
                  + get("/hello"))
        r = Reader(s)
        assert r.read_response(head_request=True).header("content-length") is None
        assert r.read_response(head_request=True).header("content-length") == "100"
        assert r.read_response().body == b"hello world\n"


def threads_named(pid: int, name: str) -> int:
    count = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                count += f.read().strip() == name
        except OSError:
            pass  # the thread ended meanwhile
    return count


def test_async_file_reads_wait_on_the_bounded_blocking_threads(tmp_path):
    # Files that stall on open (FIFOs with no writer yet, like a very slow disk) hold blocking
    # threads, at most two here, while the one runtime thread goes on serving other connections.
    server = LoopServer("async", "--threads", "1", "--blocking-threads", "2")
    fifos = [tmp_path / f"slow{i}" for i in range(3)]
    conns = []
    try:
        for f in fifos:
            os.mkfifo(f)
            c = server.connect(timeout=10)
            c.sendall(get(f"/file?path={f}"))
            conns.append(c)
        wait_until(lambda: threads_named(server.proc.pid, "test-blocking") == 2)
        (resp,) = exchange(server, get("/hello"))
        assert resp.status == 200 and resp.body == b"hello world\n"
        time.sleep(0.2)  # the third file's open waits for a free thread; no third thread starts
        assert threads_named(server.proc.pid, "test-blocking") == 2
        # Writers release them (in whatever order the server opened them); every body is intact.
        writers = [threading.Thread(target=Path(f).write_bytes, args=(b"body of %d " % i * 2000,), daemon=True)
                   for i, f in enumerate(fifos)]
        for w in writers:
            w.start()
        for i, c in enumerate(conns):
            resp = Reader(c).read_response()
            assert resp.status == 200 and resp.header("transfer-encoding") == "chunked"
            assert resp.body == b"body of %d " % i * 2000
    finally:
        for c in conns:
            c.close()
        server.stop()


# --- refused requests: heads, checks, application failures ---------------------------------------


@pytest.mark.parametrize(
    "raw,status,error",
    [
        pytest.param(b"PROPFIND / HTTP/1.1\r\nHost: t\r\n\r\n", 405, "Invalid HTTP method: PROPFIND", id="method"),
        pytest.param(b"GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400, "HTTP parse error", id="header-line"),
        pytest.param(b"GET / HTTP/1.1\r\n" + b"X-Long: " + b"a" * 70000, 431, "Request headers too large", id="too-large"),
        # An HTTP/2 client would not understand an HTTP/1 answer: the connection just ends.
        pytest.param(get("/hello") + b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", None,
                     "HTTP/2 preface received on HTTP/1.x handler", id="preface-later"),
    ],
)
def test_unreadable_heads_are_answered_and_closed(server, raw, status, error):
    with server.connect() as s:
        try:
            s.sendall(raw)
        except (BrokenPipeError, ConnectionResetError):
            pass
        r = Reader(s)
        assert r.at_eof()
        if status is None:
            assert b"HTTP/1.1 4" not in r.buf and b"HTTP/1.1 5" not in r.buf
        else:
            resp = r.read_response()
            assert resp.status == status
            assert resp.header("connection") == "close"
            assert r.buf == b""
    server.wait_line(re_escape_error(error))


def re_escape_error(error: str) -> str:
    import re

    return r"LOG (WARN|ERROR) .*" + re.escape(error)


def test_head_of_exactly_the_limit_is_read_on(server):
    # 65,536 bytes without an end lead to another read; the end arriving then is accepted.
    start = b"GET /hello HTTP/1.1\r\nHost: t\r\nX-Pad: "
    pad = b"a" * (65536 - len(start))
    with server.connect() as s:
        s.sendall(start + pad)
        time.sleep(0.2)
        s.sendall(b"\r\n\r\n")
        resp = Reader(s).read_response()
        assert resp.body == b"hello world\n"


@pytest.mark.parametrize(
    "accept,ctype,body",
    [
        pytest.param(None, "application/json", {"error": 'Runtime error: boom "quoted"'}, id="json"),
        pytest.param("*/*", "text/plain; charset=utf-8", 'Error: Runtime error: boom "quoted"', id="text"),
    ],
)
def test_application_failure_gets_error_response_and_close(server, accept, ctype, body):
    extra = f"Accept: {accept}\r\n" if accept else ""
    with server.connect() as s:
        s.sendall(get("/fail", extra) + get("/hello"))
        r = Reader(s)
        resp = r.read_response()
        assert resp.status == 500
        assert resp.header("content-type") == ctype
        assert resp.header("connection") == "close"  # the client is told before the close
        got = json.loads(resp.body) if ctype == "application/json" else resp.body.decode()
        assert got == body
        assert r.at_eof()
    server.wait_line(r"^ACCESS 500 \d+ GET /fail HTTP/1.1")
    if server.proc.args[2] == "sync":
        server.wait_line(r'LOG ERROR Request error: Runtime error: boom "quoted"')


def test_strict_checks_refuse_with_access_record():
    for loop in LOOPS:
        s = LoopServer(loop, "--strict")
        try:
            with s.connect() as c:
                c.sendall(b"GET /hello HTTP/1.1\r\n\r\n")
                r = Reader(c)
                resp = r.read_response()
                assert resp.status == 400
                assert json.loads(resp.body) == {"error": "Missing required header: Host"}
                assert r.at_eof()
            s.wait_line(r"^ACCESS 400 \d+ GET /hello HTTP/1.1")
        finally:
            s.stop()


def test_client_gone_during_response_is_recoverable(server):
    with server.connect() as s:
        s.sendall(get("/big?n=50000000"))
        s.recv(100)
    server.wait_line(r"LOG WARN .*(Broken pipe|Connection reset)", timeout=10)


def test_client_reset_during_a_file_response_leaves_the_server_up(server, tmp_path):
    # sendfile into a connection the client has reset fails that connection only; the process
    # must not die of the signal such a write raises.
    big = tmp_path / "sparse.bin"
    with open(big, "wb") as f:
        f.truncate(256 << 20)
    for _ in range(3):
        with server.connect() as s:
            s.sendall(get(f"/file?path={big}"))
            s.recv(100)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    server.wait_line(r"LOG WARN .*(Broken pipe|Connection reset)", timeout=10)
    assert server.proc.poll() is None
    (resp,) = exchange(server, get("/hello"))
    assert resp.body == b"hello world\n"


@pytest.mark.parametrize("loop", LOOPS)
def test_half_a_head_then_close_is_silent(loop):
    # A server of its own: a shared one may still log the endings of earlier tests' connections.
    server = LoopServer(loop, "--threads", "2")
    try:
        with server.connect() as s:
            s.sendall(b"GET /hello HTT")
        (resp,) = exchange(server, get("/hello"))  # a later request still works
        assert resp.status == 200
        server.wait_line(r"^ACCESS 200 \d+ GET /hello ")
        time.sleep(0.2)  # nothing to wait for: the closed connection must stay unlogged
        # The worker's own start-up lines may come at any time meanwhile.
        assert server.matching(r"^LOG (?!INFO \[Worker \d+\] )") == []
    finally:
        server.stop()


# --- clients that hold the loops --------------------------------------------------------------


def test_trickling_heads_do_not_lock_out_other_clients(server):
    # Heads that never end hold no handler thread while their clients are silent: with more of
    # them than the sync loop has threads, a normal client is answered at once.
    tricklers = [server.connect() for _ in range(6)]
    try:
        for t in tricklers:
            t.sendall(b"GET /hello HTTP/1.1\r\nHo")
        time.sleep(0.2)
        start = time.monotonic()
        (resp,) = exchange(server, get("/hello"))
        assert resp.status == 200
        assert time.monotonic() - start < 2
    finally:
        for t in tricklers:
            t.close()


@pytest.mark.parametrize("loop", LOOPS)
def test_idle_keep_alive_connections_do_not_delay_a_new_client(loop):
    # A thousand kept-alive connections, each answered once and then idle, hold no handler thread.
    s = LoopServer(loop, "--threads", "2")
    idle = []
    try:
        for _ in range(1000):
            c = s.connect()
            c.sendall(get("/hello"))
            assert Reader(c).read_response().status == 200
            idle.append(c)
        start = time.monotonic()
        (resp,) = exchange(s, get("/hello"))
        assert resp.status == 200
        assert time.monotonic() - start < 1
        # The idle connections are still served when they speak again.
        for c in idle[:: 100]:
            c.sendall(get("/hello"))
            assert Reader(c).read_response().body == b"hello world\n"
    finally:
        for c in idle:
            c.close()
        s.stop()


def listening_socket_of(pid: int, port: int) -> socket.socket:
    """A duplicate of the listening socket that process `pid` holds on `port` (pidfd_getfd)."""
    import ctypes

    with open(f"/proc/{pid}/net/tcp") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    inode = next(r[9] for r in rows if r[3] == "0A" and int(r[1].split(":")[1], 16) == port)
    fd = next(int(fd) for fd in os.listdir(f"/proc/{pid}/fd") if os.readlink(f"/proc/{pid}/fd/{fd}") == f"socket:[{inode}]")
    pidfd = os.pidfd_open(pid)
    try:
        dup = ctypes.CDLL(None, use_errno=True).syscall(438, pidfd, fd, 0)  # pidfd_getfd
    finally:
        os.close(pidfd)
    assert dup >= 0, os.strerror(ctypes.get_errno())
    return socket.socket(fileno=dup)


def test_sync_worker_survives_failing_accepts():
    # The handler threads accept for themselves. A failing accept leaves the retries to the accept
    # loop, which counts the failures and backs off; once an accept works again, the threads
    # accept again. (A listener shut down fails every accept with EINVAL until it listens again;
    # bound to port 0, it let its port go and binds it anew.)
    s = LoopServer("sync", "--threads", "2")
    try:
        assert exchange(s, get("/hello"))[0].status == 200
        with listening_socket_of(s.proc.pid, s.port) as listener:
            listener.shutdown(socket.SHUT_RD)
            s.wait_line(r"LOG ERROR .*Accept error \(#1/10\): Invalid argument", timeout=10)
            listener.bind(("127.0.0.1", s.port))
            listener.listen(1024)
        for _ in range(3):
            assert exchange(s, get("/hello"))[0].status == 200
        assert not s.matching(r"Too many consecutive accept errors")
        assert s.proc.poll() is None
    finally:
        s.stop()


# --- connection entry: HTTP/2 preface and h2c upgrade ---------------------------------------------

SETTINGS = "AAMAAABkAAQAAP__"  # two SETTINGS entries, base64url without padding


def test_h2c_refusal_of_an_unparsable_small_head(server):
    with server.connect() as s:
        s.sendall(b"GET / HTTP/1.1\r\nX\r\n\r\n")
        r = Reader(s)
        resp = r.read_response()
        assert resp.status == 400
        assert resp.body.startswith(b"Invalid h2c upgrade request: invalid HTTP request: ")
        assert resp.header("connection") == "close"
        assert r.at_eof()


def test_preface_without_h2c_is_closed_and_logged(server):
    with server.connect() as s:
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")
        assert Reader(s).at_eof()
    server.wait_line(r"LOG ERROR .*H2C preface detected but H2C is disabled")


def test_malformed_preface(server):
    with server.connect() as s:
        s.sendall(b"PRI * HTTP/2.0\r\n")
        s.shutdown(socket.SHUT_WR)
        r = Reader(s)
        assert r.at_eof() and r.buf == b""
    server.wait_line(r"LOG WARN .*Malformed HTTP/2 connection preface")


@pytest.fixture(scope="module", params=LOOPS)
def h2c_server(request):
    s = LoopServer(request.param, "--h2c")
    yield s
    s.stop()


H2C_CASES = [
    pytest.param("Upgrade: h2c\r\n", "missing Connection header", id="no-connection"),
    pytest.param("Upgrade: h2c\r\nConnection: keep-alive, Upgrade\r\nHTTP2-Settings: AAMAAABk\r\n",
                 "Connection must include 'Upgrade' and 'HTTP2-Settings'", id="tokens"),
    pytest.param("Upgrade: h2c\r\nConnection: Upgrade, HTTP2-Settings\r\n", "missing HTTP2-Settings header", id="no-settings"),
    pytest.param("Upgrade: h2c\r\nConnection: Upgrade, HTTP2-Settings\r\nHTTP2-Settings: AAMAAABk==\r\n",
                 "invalid HTTP2-Settings base64", id="padded"),
    pytest.param("Upgrade: h2c\r\nConnection: Upgrade, HTTP2-Settings\r\nHTTP2-Settings: AAMAAABkAA\r\n",
                 "invalid HTTP2-Settings payload length", id="seven-bytes"),
]


@pytest.mark.parametrize("headers,reason", H2C_CASES)
def test_h2c_refusals(h2c_server, headers, reason):
    with h2c_server.connect() as s:
        s.sendall(get("/", headers))
        r = Reader(s)
        resp = r.read_response()
        assert resp.status == 400
        assert resp.body == f"Invalid h2c upgrade request: {reason}".encode()
        assert resp.header("content-length") == str(len(resp.body))
        assert r.at_eof()


def test_h2c_upgrade_reply(h2c_server):
    with h2c_server.connect() as s:
        s.sendall(get("/", f"Upgrade: H2C\r\nConnection: UPGRADE, HTTP2-SETTINGS\r\nHTTP2-Settings: {SETTINGS}\r\n"))
        r = Reader(s)
        assert r.read_exact_line(b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n")
    h2c_server.wait_line(r"LOG INFO h2c upgrade requested; peer=127\.0\.0\.1:\d+ header_bytes=\d+")


def test_h2c_server_still_serves_http1(h2c_server):
    (resp,) = exchange(h2c_server, get("/hello", "Upgrade: websocket\r\nConnection: upgrade\r\n"))
    assert resp.body == b"hello world\n"
    with h2c_server.connect() as s:
        s.sendall(b"GET /hello HTTP/1.1\r\n" + b"X-Pad: " + b"a" * 70000)
        r = Reader(s)
        assert r.read_response().status == 431
        assert r.at_eof()
    h2c_server.wait_line(r"LOG WARN .*Request headers too large")
