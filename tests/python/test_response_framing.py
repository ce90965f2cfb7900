"""Framing fields that the application sets on its response, through real workers of both classes,
to HTTP/1.0, HTTP/1.1 and HTTP/2 (h2c) clients.

Each HTTP/1 request goes out with a second request behind it in the same write. The first
response is read as a strict client reads it (RFC 9112 section 6.3: a Transfer-Encoding to
HTTP/1.0 or a Content-Length that is not one number is an error): whatever follows it must then be
exactly the answer to the request behind, or nothing at all once the server closed. Bytes of one
response read as part of another would show here as a wrong body or stray bytes.
"""

from __future__ import annotations

import os
import re
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from e2e_support import LogSocket, free_port, wait_until
from test_http2_flow_control import H2Client

HERE = Path(__file__).resolve().parent
BEHIND = "/framed?body=behind"


class Expect:
    """What a client of one version gets: the framing fields (None: absent), the body, whether the
    request behind is answered on the same connection, and the ERROR line that names the request
    when the application's framing is its error."""

    def __init__(self, status=200, te=None, cl=None, body=b"01234", kept=True, conn=None, error=None):
        self.status, self.te, self.cl, self.body, self.kept, self.conn = status, te, cl, body, kept, conn
        self.error = error


ERROR_BODY = b'{"error": "Internal Server Error"}'


def failed(http2=False, error=None):
    """The 500 answered in place of a response that cannot go out as it is."""
    if http2:
        return Expect(500, cl="34", body=ERROR_BODY, error=error)
    return Expect(500, cl="34", body=ERROR_BODY, kept=False, conn="close", error=error)


DIFFER = 'invalid Content-Length "5, 6" (its values differ); answered 500 in its place'
NOT_A_NUMBER = 'invalid Content-Length "5x" (not a number); answered 500 in its place'


def uncarried(codings, protocol):
    return f'Transfer-Encoding "{codings}" cannot be sent over {protocol} (it has no transfer codings); ' \
           "answered 500 in its place"


# method, query, what HTTP/1.0 (asking for keep-alive), HTTP/1.1 and HTTP/2 clients get
CASES = [
    pytest.param("GET", "te=chunked&body=01234",
                 Expect(cl="5", conn="keep-alive"), Expect(te="chunked"), Expect(), id="chunked-known-length"),
    pytest.param("GET", "te=chunked&body=01234&parts=2",
                 Expect(kept=False, conn="close"), Expect(te="chunked"), Expect(), id="chunked-streamed"),
    # Chunked given twice is chunked once: one field, and a body the client can decode.
    pytest.param("GET", "te=chunked,+chunked&body=01234",
                 Expect(cl="5", conn="keep-alive"), Expect(te="chunked"), Expect(), id="chunked-listed-twice"),
    pytest.param("GET", "te=chunked&te=chunked&body=01234&parts=2",
                 Expect(kept=False, conn="close"), Expect(te="chunked"), Expect(), id="chunked-on-two-lines"),
    # A coding other than chunked cannot be named to HTTP/1.0 or HTTP/2 clients: the response is
    # the application's error.
    pytest.param("GET", "te=gzip&body=01234",
                 failed(error=uncarried("gzip", "HTTP/1.0")), Expect(te="gzip, chunked"),
                 failed(True, uncarried("gzip", "HTTP/2")), id="gzip-gets-chunked"),
    pytest.param("GET", "te=gzip,+chunked&te=chunked&body=01234",
                 failed(error=uncarried("gzip, chunked, chunked", "HTTP/1.0")), Expect(te="gzip, chunked"),
                 failed(True, uncarried("gzip, chunked, chunked", "HTTP/2")), id="gzip-then-chunked-twice"),
    pytest.param("GET", "te=gzip&body=01234&parts=2&length=5",
                 failed(error=uncarried("gzip", "HTTP/1.0")), Expect(te="gzip, chunked"),
                 failed(True, uncarried("gzip", "HTTP/2")), id="gzip-streamed"),
    pytest.param("GET", "te=chunked,+gzip&body=01234",
                 failed(error=uncarried("chunked, gzip", "HTTP/1.0")), Expect(te="chunked, gzip", kept=False, conn="close"),
                 failed(True, uncarried("chunked, gzip", "HTTP/2")), id="chunked-under-gzip-to-the-close"),
    # Identity names no coding: left out of the list, and alone as if the field were absent.
    pytest.param("GET", "te=identity&body=01234",
                 Expect(cl="5", conn="keep-alive"), Expect(cl="5"), Expect(), id="identity-known-length"),
    pytest.param("GET", "te=+Identity+,+IDENTITY&body=01234&parts=2",
                 Expect(kept=False, conn="close"), Expect(te="chunked"), Expect(), id="identity-streamed"),
    pytest.param("GET", "te=identity&length=5&body=01234&parts=2",
                 Expect(cl="5", conn="keep-alive"), Expect(cl="5"), Expect(cl="5"), id="identity-own-length"),
    pytest.param("GET", "te=identity,+chunked&body=01234",
                 Expect(cl="5", conn="keep-alive"), Expect(te="chunked"), Expect(), id="identity-then-chunked"),
    pytest.param("GET", "te=gzip,+identity&body=01234",
                 failed(error=uncarried("gzip, identity", "HTTP/1.0")), Expect(te="gzip, chunked"),
                 failed(True, uncarried("gzip, identity", "HTTP/2")), id="gzip-beside-identity"),
    pytest.param("GET", "length=5,+5&body=01234",
                 Expect(cl="5", conn="keep-alive"), Expect(cl="5"), Expect(cl="5"), id="length-list-once"),
    pytest.param("GET", "length=5,+6&body=01234",
                 failed(error=DIFFER), failed(error=DIFFER), failed(True, DIFFER), id="lengths-differ"),
    pytest.param("GET", "length=5x&body=01234",
                 failed(error=NOT_A_NUMBER), failed(error=NOT_A_NUMBER), failed(True, NOT_A_NUMBER),
                 id="length-not-a-number"),
    # A framework answers HEAD on a streamed route with the head and an empty body: that body's
    # length is not the GET's, so none is made up.
    pytest.param("HEAD", "body=01234&parts=2",
                 Expect(body=b"", conn="keep-alive"), Expect(body=b""), Expect(body=b""), id="head-of-a-stream"),
]

class Worker:
    def __init__(self, mervane_cmd, directory: Path, worker_class: str) -> None:
        self.port = free_port()
        self.log = LogSocket(directory / f"{worker_class}.sock")
        self.out = directory / f"{worker_class}.out"
        apps, target, protocol = {"sync": ("wsgi_apps", "framing_app:application", "wsgi"),
                                  "async": ("asgi_apps", "framing_app:app", "asgi")}[worker_class]
        args = [*mervane_cmd, "run", target, "--worker-mode", "--worker-id", "0", "--worker-class", worker_class,
                "--protocol", protocol, "--host", "127.0.0.1", "--port", str(self.port), "--pythonpath",
                str(HERE / apps), "--no-metrics-workers-enabled", "--h2c", "--log-stdout"]
        env = dict(os.environ, MERVANE_LOG_SOCKET=self.log.path)
        with open(self.out, "wb") as out:
            self.proc = subprocess.Popen(args, cwd=directory, env=env, stdout=out, stderr=subprocess.STDOUT)

        def listening():
            assert self.proc.poll() is None, self.out.read_text(errors="replace")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return True
            except OSError:
                return False

        assert wait_until(listening, timeout=20), self.out.read_text(errors="replace")

    def stop(self) -> None:
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(10)
        self.log.close()


@pytest.fixture(scope="module", params=["sync", "async"])
def worker(request, mervane_cmd, tmp_path_factory):
    w = Worker(mervane_cmd, tmp_path_factory.mktemp("framing-"), request.param)
    yield w
    w.stop()


def read_all(sock: socket.socket) -> bytes:
    sock.settimeout(10)
    data = b""
    try:
        while chunk := sock.recv(65536):
            data += chunk
    except ConnectionResetError:
        pass
    return data


def strict_response(data: bytes, version: str, head: bool):
    """The first response in `data` as a strict client reads it: (status, fields, body, rest)."""
    head_end = data.index(b"\r\n\r\n") + 4
    lines = data[:head_end - 4].decode("latin-1").split("\r\n")
    assert lines[0].startswith(version + " "), lines[0]
    status = int(lines[0].split()[1])
    fields: dict[str, list[str]] = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields.setdefault(name.strip().lower(), []).append(value.strip())
    rest = data[head_end:]
    te, cl = fields.get("transfer-encoding"), fields.get("content-length")
    if te:
        assert version == "HTTP/1.1", "a transfer coding sent to an HTTP/1.0 client"
        assert not cl, "content-length beside transfer-encoding"
    if cl:
        assert len(cl) == 1 and re.fullmatch(r"\d+", cl[0]), f"content-length no client can read: {cl}"
    if head:
        return status, fields, b"", rest
    codings = [c.strip().lower() for c in ",".join(te or []).split(",") if c.strip()]
    if codings and codings[-1] == "chunked":
        body = b""
        while True:
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line, 16)
            body, rest = body + rest[:size], rest[size + 2:]
            if size == 0:
                return status, fields, body, rest
    if cl and not te:
        n = int(cl[0])
        return status, fields, rest[:n], rest[n:]
    return status, fields, rest, b""  # delimited by the close


@pytest.mark.parametrize("version", ["HTTP/1.0", "HTTP/1.1"])
@pytest.mark.parametrize("method,query,http10,http11,http2", CASES)
def test_application_framing_over_http1(worker, method, query, http10, http11, http2, version):
    want = http10 if version == "HTTP/1.0" else http11
    keep = "Connection: keep-alive\r\n" if version == "HTTP/1.0" else ""
    raw = (f"{method} /framed?{query} {version}\r\nHost: t\r\n{keep}\r\n"
           f"GET {BEHIND} {version}\r\nHost: t\r\nConnection: close\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", worker.port), timeout=10) as s:
        s.sendall(raw)
        data = read_all(s)
    status, fields, body, rest = strict_response(data, version, method == "HEAD")
    assert status == want.status, data
    assert fields.get("transfer-encoding") == ([want.te] if want.te else None), data
    assert fields.get("content-length") == ([want.cl] if want.cl else None), data
    assert fields.get("connection") == ([want.conn] if want.conn else None), data
    assert body == want.body, data
    if want.kept:
        status, _, behind, after = strict_response(rest, version, False)
        assert (status, behind, after) == (200, b"behind", b""), data
    else:
        assert rest == b"", data
    if want.error:
        assert worker.log.saw(f"Response to {method} /framed: {want.error}"), worker.log.received


@pytest.mark.parametrize("method,query,http10,http11,http2", CASES)
def test_application_framing_over_http2(worker, method, query, http10, http11, http2):
    # The client checks what it receives (a content-length that is not one number is a protocol
    # error), and the connection serves a request after it.
    want = http2
    c = H2Client(worker.port)
    try:
        sid = c.request(method, f"/framed?{query}")
        status, body = c.response(sid)
        assert status == str(want.status).encode() and body == want.body
        assert sid not in c.resets
        assert b"transfer-encoding" not in c.heads[sid]
        assert c.heads[sid].get(b"content-length") == (want.cl.encode() if want.cl else None)
        assert c.response(c.request("GET", BEHIND)) == (b"200", b"behind")
    finally:
        c.close()
    if want.error:
        assert worker.log.saw(f"Response to {method} /framed: {want.error}"), worker.log.received


@pytest.mark.parametrize("version", ["HTTP/1.0", "HTTP/1.1"])
def test_a_response_cut_short_closes_its_connection_at_once(worker, version):
    # 10 of the 100 bytes the application declared, in pieces 40 ms apart: the client has a message
    # it cannot complete, and learns so from the close right after the last piece, not at the
    # keep-alive time-out. (It sends nothing more: a request behind would show that it is still
    # there, which the server otherwise learns by reading while the response streams.)
    keep = "Connection: keep-alive\r\n" if version == "HTTP/1.0" else ""
    raw = f"GET /framed?length=100&body=0123456789&parts=4&gap=0.04 {version}\r\nHost: t\r\n{keep}\r\n".encode()
    data, last = b"", None
    with socket.create_connection(("127.0.0.1", worker.port), timeout=10) as s:
        s.sendall(raw)
        try:
            while chunk := s.recv(65536):
                data, last = data + chunk, time.monotonic()
        except ConnectionResetError:
            pass
        closed = time.monotonic()
    assert closed - last < 1, closed - last
    head, _, body = data.partition(b"\r\n\r\n")
    assert b"\r\ncontent-length: 100\r\n" in head.lower() and body == b"0123456789", data
    assert worker.log.saw("Response to GET /framed: body of 10 bytes shorter than its Content-Length of 100; "
                          "connection closed"), worker.log.received
