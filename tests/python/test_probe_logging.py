"""What the logs say about clients that leave without a request, through the real server
(`mervane run`, its logger writing the error log, the access log and standard output).

A load balancer's health check connects to the TLS port and closes, a port probe resets, a client
stops half-way through its hello, an HTTP/2 client resets its connection: routine, so DEBUG lines.
A client that sends something other than TLS, or shares no protocol version or cipher, gets one
WARN line. None of them is an ERROR, on standard output, in the error log or on standard error.
"""

import os
import re
import signal
import socket
import ssl
import struct
import subprocess
import time
from pathlib import Path

import pytest

from e2e_support import free_port, pids_with_arg, self_signed_cert, terminate, wait_until
from test_http2_flow_control import H2Client, answers_h2

HERE = Path(__file__).resolve().parent
APPS = {
    "sync": ["lifecycle_app:wsgi"],
    "async": ["lifecycle_app:asgi", "-C", "async", "-i", "asgi"],
}


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return self_signed_cert(tmp_path_factory.mktemp("probe-tls"))


class Server:
    """`mervane run` with one worker (at log level DEBUG unless `extra` names another), its lines in
    files of its own."""

    def __init__(self, mervane_cmd, directory: Path, worker_class: str, *extra: str) -> None:
        self.port = free_port()
        self.directory = directory
        self.error_log, self.access_log = directory / "error.log", directory / "access.log"
        self.stdout, self.stderr = directory / "stdout", directory / "stderr"
        self.control = str(directory / "ctl.sock")
        with open(self.stdout, "wb") as out, open(self.stderr, "wb") as err:
            self.proc = subprocess.Popen(
                [*mervane_cmd, "run", *APPS[worker_class], "-p", str(self.port), "-w", "1",
                 *([] if "--log-level" in extra else ["--log-level", "debug"]), "-l", "--error-log", str(self.error_log), "--access-log", str(self.access_log),
                 "--control-socket", self.control, *extra],
                cwd=HERE, stdout=out, stderr=err)

    def lines(self) -> list[str]:
        return self.stdout.read_text(errors="replace").splitlines()

    def output(self) -> str:
        return "\n".join(self.lines()) + "\n--- stderr ---\n" + self.stderr.read_text(errors="replace")

    def wait_line(self, pattern: str, timeout: float = 20) -> str:
        """The first line of standard output matching `pattern`, waited for."""
        rx = re.compile(pattern)
        found = wait_until(lambda: next((line for line in self.lines() if rx.search(line)), None), timeout)
        assert found, f"no line matching {pattern!r}:\n{self.output()}"
        return found

    def errors(self) -> list[str]:
        """ERROR lines so far: on standard output (every line is there, in order) and in the error log."""
        log = self.error_log.read_text(errors="replace").splitlines() if self.error_log.exists() else []
        return [line for line in self.lines() + log if re.match(r"\[[^]]*\] ERROR ", line)]

    def stop(self) -> None:
        terminate(self.proc)
        # The logger daemon outlives its master a moment; anything of this server left is ended.
        for pid in pids_with_arg(self.control):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def tls_context(alpn=("http/1.1",)) -> ssl.SSLContext:
    ctx = ssl.create_default_context()
    ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
    ctx.set_alpn_protocols(list(alpn))
    return ctx


def https_get(port: int) -> int:
    """The status of GET / over TLS on a connection of its own (0: no answer)."""
    try:
        with tls_context().wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10)) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
            return int(s.recv(64).split(b" ", 2)[1])
    except (OSError, IndexError, ValueError):
        return 0


def start(mervane_cmd, directory: Path, worker_class: str, *extra: str) -> Server:
    server = Server(mervane_cmd, directory, worker_class, *extra)
    ssl_on = "--ssl-enabled" in extra
    ready = (lambda: https_get(server.port) == 200) if ssl_on else (lambda: answers_h2(server.port, False))
    if not wait_until(ready, 30):
        server.stop()
        pytest.fail(server.output())
    return server


def real_hello() -> bytes:
    """The first flight of a TLS client, as a browser would send it."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = tls_context().wrap_bio(incoming, outgoing, server_hostname="localhost")
    with pytest.raises(ssl.SSLWantReadError):
        tls.do_handshake()
    return outgoing.read()


def crafted_hello(version: int, ciphers: list[int]) -> bytes:
    """A whole ClientHello record offering `version` and `ciphers`, no extensions."""
    suites = b"".join(c.to_bytes(2, "big") for c in ciphers)
    body = version.to_bytes(2, "big") + bytes(32) + b"\x00" + len(suites).to_bytes(2, "big") + suites + b"\x01\x00"
    handshake = b"\x01" + len(body).to_bytes(3, "big") + body
    return b"\x16\x03\x01" + len(handshake).to_bytes(2, "big") + handshake


def reset(sock: socket.socket) -> None:
    """Closes `sock` with a reset rather than a FIN."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def probe(port: int, send: bytes, rst: bool, wait_answer: bool) -> int:
    """Connects, sends `send`, reads the server's answer when asked to, closes (or resets): the
    local port the server saw."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    local = s.getsockname()[1]
    if send:
        s.sendall(send)
    if wait_answer:  # the server's alert and close, so that its line is about these bytes
        try:
            while s.recv(4096):
                pass
        except OSError:
            pass
    if rst:
        reset(s)
    else:
        s.close()
    return local


LEFT = r"DEBUG .*\[Worker\] TLS handshake with 127\.0\.0\.1:{port} not completed: the peer (closed|reset) the connection "
REFUSED = r"WARN .*\[Worker\] TLS handshake with 127\.0\.0\.1:{port} failed: .*{why}"

# bytes sent, reset rather than close, read the answer first, the line it gets (None: none, or
# that of a peer that left: a connection reset before its first byte mostly never reaches the
# worker, the listener deferring accepts until data comes)
PROBES = [
    pytest.param(b"", False, False, LEFT + "before sending anything", id="connect-close"),
    pytest.param("half", False, False, LEFT + r"after \d+ bytes", id="half-hello-close"),
    pytest.param(b"", True, False, None, id="connect-reset"),
    pytest.param("half", True, False, LEFT, id="half-hello-reset"),
    pytest.param(b"GET / HTTP/1.1\r\nHost: t\r\n\r\n", False, True, REFUSED.replace("{why}", "http request"),
                 id="plain-http"),
    pytest.param(crafted_hello(0x0301, [0x002F]), False, True, REFUSED.replace("{why}", "unsupported protocol"),
                 id="no-shared-version"),
    pytest.param(crafted_hello(0x0303, [0x0001]), False, True, REFUSED.replace("{why}", "no shared cipher"),
                 id="no-shared-cipher"),
]


@pytest.fixture(scope="module", params=["sync", "async"])
def tls_server(request, mervane_cmd, certs, tmp_path_factory):
    s = start(mervane_cmd, tmp_path_factory.mktemp(f"probe-{request.param}"), request.param, "--ssl-enabled",
              "--ssl-certfile", certs[0], "--ssl-keyfile", certs[1])
    yield s
    s.stop()


@pytest.mark.parametrize("send,rst,wait_answer,line", PROBES)
def test_a_tls_probe_gets_one_quiet_line(tls_server, send, rst, wait_answer, line):
    if send == "half":
        send = real_hello()[:40]
    port = probe(tls_server.port, send, rst, wait_answer)
    if line:
        tls_server.wait_line(line.replace("{port}", str(port)))
    else:
        # A connect-and-close behind it is logged once the worker is past the reset one.
        after = probe(tls_server.port, b"", False, False)
        tls_server.wait_line((LEFT + "before sending anything").replace("{port}", str(after)))
        line = LEFT.replace("{port}", str(port))
    # At most one line for the connection, the expected one; and the server still serves.
    about = [x for x in tls_server.lines() if f"TLS handshake with 127.0.0.1:{port} " in x]
    assert len(about) <= 1 and all(re.search(line.replace("{port}", str(port)), x) for x in about), about
    assert https_get(tls_server.port) == 200
    assert not tls_server.errors(), tls_server.output()
    assert tls_server.stderr.read_bytes() == b"", tls_server.output()


@pytest.mark.parametrize("worker_class", ["sync", "async"])
def test_health_checks_and_a_stop_leave_no_error_at_the_default_level(mervane_cmd, certs, tmp_path, worker_class):
    # At the default level (INFO) a probe writes nothing at all; a hello cut short by the stop
    # neither holds it nor writes an ERROR.
    s = start(mervane_cmd, tmp_path, worker_class, "--ssl-enabled", "--ssl-certfile", certs[0], "--ssl-keyfile",
              certs[1], "--log-level", "info")
    try:
        half = real_hello()[:40]
        for i in range(6):
            probe(s.port, half if i % 2 else b"", False, False)
        assert https_get(s.port) == 200
        left = socket.create_connection(("127.0.0.1", s.port), timeout=10)
        left.sendall(half)
        s.proc.send_signal(signal.SIGTERM)
        assert s.proc.wait(20) == 0, s.output()
        left.close()
    finally:
        s.stop()
    assert not s.errors(), s.output()
    assert not [x for x in s.lines() if "TLS handshake" in x], s.output()
    assert s.stderr.read_bytes() == b"", s.output()


@pytest.mark.parametrize("transport", ["tls", "h2c"])
def test_an_http2_client_that_resets_gets_a_debug_line(mervane_cmd, certs, tmp_path, transport):
    args = ["--ssl-enabled", "--ssl-certfile", certs[0], "--ssl-keyfile", certs[1]] if transport == "tls" else ["--h2c"]
    s = start(mervane_cmd, tmp_path, "async", *args)
    try:
        c = H2Client(s.port, tls=transport == "tls")
        port = c.sock.getsockname()[1]
        assert c.response(c.request("GET", "/"))[0] == b"200"
        reset(c.sock)
        s.wait_line(rf"DEBUG .*\[Worker\] HTTP/2 connection with 127\.0\.0\.1:{port} ended by the peer: ")
        if transport == "tls":
            # Over TLS, a client that chose h2 and closes before its preface.
            raw = socket.create_connection(("127.0.0.1", s.port), timeout=10)
            tls = tls_context(["h2"]).wrap_socket(raw)
            port = tls.getsockname()[1]
            tls.close()
            # (Closed with the server's first bytes unread: a reset as often as not.)
            s.wait_line(rf"DEBUG .*HTTP/2 connection with 127\.0\.0\.1:{port} ended by the peer: .*"
                        "before the client preface")
        assert answers_h2(s.port, transport == "tls")
    finally:
        s.stop()
    assert not s.errors(), s.output()
    assert s.stderr.read_bytes() == b"", s.output()
