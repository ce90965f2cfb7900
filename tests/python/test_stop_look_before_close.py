"""How a worker stops with clients connected, on both worker classes, through the real server: the
requests already received are answered, pipelined ones included, a head or TLS handshake that came
in part does not hold the stop, and every connection ends with a FIN, never a reset."""

import signal
import socket
import ssl
import time

import pytest

from e2e_support import self_signed_cert, wait_until
from test_worker_lifecycle import master  # noqa: F401 (a fixture)

GET = b"GET / HTTP/1.1\r\nHost: t\r\n\r\n"


class Conn:
    """A client connection that reads responses framed by content-length."""

    def __init__(self, port: int, timeout: float = 10) -> None:
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def _more(self) -> None:
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("closed")
        self.buf += data

    def response(self) -> tuple[int, dict, bytes]:
        while b"\r\n\r\n" not in self.buf:
            self._more()
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        headers = dict((k.lower(), v.strip()) for k, v in (line.split(":", 1) for line in lines[1:]))
        length = int(headers.get("content-length", 0))
        while len(self.buf) < length:
            self._more()
        body, self.buf = self.buf[:length], self.buf[length:]
        return int(lines[0].split()[1]), headers, body

    def closed(self) -> bool:
        """Whether the server ended the connection with a FIN (a reset raises) and nothing more."""
        return self.sock.recv(65536) == b"" and not self.buf


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return self_signed_cert(tmp_path_factory.mktemp("look-before-close-tls"))


def client_hello() -> bytes:
    """The first flight of a TLS client, as a browser would send it."""
    ctx = ssl.create_default_context()
    ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    with pytest.raises(ssl.SSLWantReadError):
        tls.do_handshake()
    return outgoing.read()


def stop_within(proc, seconds: float) -> None:
    started = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(20) == 0
    assert time.monotonic() - started < seconds


@pytest.mark.parametrize("transport", ["plain", "tls"])
@pytest.mark.parametrize("worker_class", ["sync", "async"])
def test_a_head_or_handshake_sent_in_part_does_not_hold_a_stop(master, certs, worker_class, transport):  # noqa: F811
    tls_args = ["--ssl-enabled", "--ssl-certfile", certs[0], "--ssl-keyfile", certs[1]] if transport == "tls" else []
    m = master(worker_class, "-w", "1", "--timeout", "30", "--keepalive", "30", *tls_args)
    if transport == "tls":
        ctx = ssl.create_default_context()
        ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
        probe = lambda: ctx.wrap_socket(socket.create_connection(("127.0.0.1", m.port), timeout=2))  # noqa: E731
        assert wait_until(lambda: _tls_serving(probe), 30), m.output()
        hello = client_hello()
        partial = socket.create_connection(("127.0.0.1", m.port), timeout=10)
        partial.sendall(hello[: len(hello) // 2])
        silent = [partial]
    else:
        assert wait_until(m.serving, 30), m.output()
        # One kept-alive connection that has begun its next request, one new that has begun its first.
        kept = Conn(m.port)
        kept.sock.sendall(GET)
        assert kept.response()[0] == 200
        kept.sock.sendall(b"GET / HTTP/1.1\r\nHost:")
        fresh = socket.create_connection(("127.0.0.1", m.port), timeout=10)
        fresh.sendall(b"GET /?0 HTTP/1.1\r\nHo")
        silent = [kept.sock, fresh]
    stop_within(m.proc, 3)  # not worker_timeout (30 s); 2 s when the machine is not loaded
    for s in silent:
        assert s.recv(65536) == b"", "closed with a FIN, unanswered"


def _tls_serving(connect) -> bool:
    try:
        with connect() as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
            return s.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


@pytest.mark.parametrize("worker_class", ["sync", "async"])
def test_requests_pipelined_behind_one_in_flight_are_answered_at_a_stop(master, worker_class, tmp_path):  # noqa: F811
    m = master(worker_class, "-w", "1", "--timeout", "30")
    assert wait_until(m.serving, 30), m.output()
    marker = tmp_path / "in-flight"
    conn = Conn(m.port, timeout=30)
    conn.sock.sendall(f"GET /?1,{marker} HTTP/1.1\r\nHost: t\r\n\r\n".encode() + GET * 3)
    assert wait_until(marker.exists, 20), m.output()
    m.proc.send_signal(signal.SIGTERM)
    answers = [conn.response() for _ in range(4)]
    assert [status for status, _, _ in answers] == [200] * 4, m.output()
    assert [headers.get("connection") for _, headers, _ in answers][-1] == "close"
    assert conn.closed()
    assert m.proc.wait(20) == 0, m.output()
